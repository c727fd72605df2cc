import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { api } from "../lib/api";
import {
  cycleId,
  filterFromSearch,
  filterToApiQuery,
  filterToSearch,
  LibraryFilter,
  pageCount,
  PAGE_SIZE,
  SearchMode,
  SORT_KEYS,
  SortKey,
  TriState,
  updateFilter,
} from "../lib/filters";
import type { MediaPage, Pennant, Person, Tag } from "../lib/types";
import { useApi } from "../lib/useApi";
import { ColorLabelSelect } from "../components/ColorLabelSelect";
import { MediaCard } from "../components/MediaCard";
import { InlineError } from "../components/Notices";
import { BulkBar } from "../components/BulkBar";
import { useChanges } from "../components/UndoRedo";
import { applyClick, EMPTY_SELECTION, isSelected, selectAll, Selection } from "../lib/selection";
import type { MediaItem } from "../lib/types";
import { ArrowDown, ArrowUp, Minus, Plus } from "lucide-react";
import { Icon } from "../components/Icon";
import { AISearchResults } from "../components/AISearchResults";
import { isAISearchMode } from "../lib/aiSearch";
import { rememberItems } from "../lib/knownItems";

const SORT_LABELS: Record<SortKey, string> = {
  date_created: "Date taken",
  original_name: "Name",
  duration_seconds: "Duration",
  file_size: "File size",
  rating: "Rating",
  play_count: "Play count",
  created_at: "Date added",
  updated_at: "Last changed",
  last_played_at: "Last played",
  container: "Container",
  thumbs_up: "Thumbs up",
  random: "Random",
};

export function LibraryPage() {
  const [params, setParams] = useSearchParams();
  const filter = useMemo(() => filterFromSearch(params), [params]);
  const [page, setPage] = useState<MediaPage | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [showFilters, setShowFilters] = useState(false);
  const [query, setQuery] = useState(filter.q);
  const [focusIndex, setFocusIndex] = useState(-1);
  const searchBox = useRef<HTMLInputElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const aiMode = isAISearchMode(filter.mode) ? filter.mode : null;
  // The AI searches answer from their own routes; the listing waits meanwhile.
  const apiQuery = aiMode ? "" : filterToApiQuery(filter).toString();
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  // Selected items by id, kept across pages for the bulk bar.
  const known = useRef(new Map<number, MediaItem>());
  const [generation, setGeneration] = useState(0);
  const refresh = useCallback(() => setGeneration((g) => g + 1), []);
  useChanges(refresh);

  // Changes start from the latest address, not this render's, so a delayed
  // callback (the search box) never undoes a newer change such as the mode.
  const latest = useRef({ params, setParams });
  latest.current = { params, setParams };
  const apply = (change: Partial<LibraryFilter>) => {
    const { params: current, setParams: set } = latest.current;
    const next = filterToSearch(updateFilter(filterFromSearch(current), change));
    latest.current.params = next;
    set(next);
  };

  useEffect(() => setQuery(filter.q), [filter.q]);

  // Typing updates the address (and so the grid) after a short pause.
  useEffect(() => {
    if (query === filter.q) return;
    const timer = window.setTimeout(() => apply({ q: query }), 300);
    return () => window.clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query]);

  useEffect(() => {
    if (aiMode) return;
    let current = true;
    setLoading(true);
    api
      .get<MediaPage>(`/api/media?${apiQuery}`)
      .then((reply) => {
        if (!current) return;
        for (const item of reply.items ?? []) known.current.set(item.id, item);
        rememberItems(reply.items ?? []);
        setPage(reply);
        setError(null);
        setFocusIndex(-1);
      })
      .catch((err: unknown) => current && setError(err))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [apiQuery, generation, aiMode]);

  const items = aiMode ? [] : page?.items ?? [];
  const pages = pageCount(page?.total_count ?? 0);

  // Keyboard: "/" searches, arrows move through the cards, Enter opens,
  // "[" and "]" turn the page.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement;
      if (target.closest("input, textarea, select")) return;
      if (event.key === "Escape" && selection.ids.length) {
        setSelection(EMPTY_SELECTION);
        return;
      }
      if (event.key === "/") {
        event.preventDefault();
        searchBox.current?.focus();
        return;
      }
      if (event.key === "[" && filter.page > 1) apply({ page: filter.page - 1 });
      if (event.key === "]" && filter.page < pages) apply({ page: filter.page + 1 });
      const columns = gridColumns(grid.current);
      const moves: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: columns, ArrowUp: -columns };
      if (event.key in moves && items.length) {
        event.preventDefault();
        const next = Math.min(items.length - 1, Math.max(0, focusIndex + moves[event.key]));
        setFocusIndex(next);
        grid.current?.querySelectorAll<HTMLElement>("[data-testid=media-card]")[next]?.focus();
      }
      if (event.key === "Enter" && focusIndex >= 0 && items[focusIndex] && target === document.body)
        navigate(`/media/${items[focusIndex].id}`);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  return (
    <section className="library">
      <div className="toolbar">
        <input
          ref={searchBox}
          type="search"
          className="search"
          placeholder="Search (press / )"
          aria-label="Search"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && apply({ q: query })}
        />
        <select
          aria-label="Search mode"
          value={filter.mode}
          onChange={(e) => apply({ mode: e.target.value as SearchMode })}
        >
          <option value="fulltext">Words</option>
          <option value="fuzzy">Fuzzy</option>
          <option value="regex">Regular expression</option>
          <option value="semantic">By meaning (AI)</option>
          <option value="transcript">Spoken words (transcripts)</option>
        </select>
        <select aria-label="Sort by" value={filter.sort} onChange={(e) => apply({ sort: e.target.value as SortKey })}>
          {SORT_KEYS.map((key) => (
            <option key={key} value={key}>
              {SORT_LABELS[key]}
            </option>
          ))}
        </select>
        <button
          type="button"
          aria-label={filter.order === "asc" ? "Ascending" : "Descending"}
          title="Sort direction"
          disabled={filter.sort === "random"}
          onClick={() => apply({ order: filter.order === "asc" ? "desc" : "asc" })}
        >
          <Icon icon={filter.order === "asc" ? ArrowUp : ArrowDown} />
        </button>
        <button type="button" aria-expanded={showFilters} onClick={() => setShowFilters(!showFilters)}>
          Filters{activeFilterCount(filter) ? ` (${activeFilterCount(filter)})` : ""}
        </button>
        {items.length > 0 && (
          <button type="button" onClick={() => setSelection(selectAll(selection, items.map((i) => i.id)))}>
            Select all on this page
          </button>
        )}
        {activeFilterCount(filter) > 0 && (
          <button type="button" onClick={() => setParams(new URLSearchParams())}>
            Clear
          </button>
        )}
        <span className="meta" data-testid="total-count">
          {page && !aiMode ? `${page.total_count} item${page.total_count === 1 ? "" : "s"}` : ""}
          {loading ? " · loading…" : ""}
        </span>
      </div>
      {showFilters && <FilterPanel filter={filter} apply={apply} />}
      {selection.ids.length > 0 && (
        <BulkBar
          items={selection.ids.map((id) => known.current.get(id)).filter((i): i is MediaItem => !!i)}
          onClear={() => setSelection(EMPTY_SELECTION)}
        />
      )}
      <InlineError error={aiMode ? null : error} />
      {aiMode && <AISearchResults mode={aiMode} q={filter.q} />}
      {!aiMode && page && items.length === 0 && !error && <p className="meta">No media match this view.</p>}
      {!aiMode && (
      <div className={`grid${selection.ids.length ? " grid-selecting" : ""}`} ref={grid} data-testid="media-grid">
        {items.map((item, index) => (
          <MediaCard
            key={item.id}
            item={item}
            selected={index === focusIndex}
            checked={isSelected(selection, item.id)}
            onPick={(click) => {
              const next = applyClick(selection, item.id, items.map((i) => i.id), click);
              if (!next) return false;
              setSelection(next);
              return true;
            }}
          />
        ))}
      </div>
      )}
      {!aiMode && pages > 1 && (
        <nav className="pager" aria-label="Pages">
          <button type="button" disabled={filter.page <= 1} onClick={() => apply({ page: filter.page - 1 })}>
            Previous
          </button>
          <span>
            Page {filter.page} of {pages}
          </span>
          <button type="button" disabled={filter.page >= pages} onClick={() => apply({ page: filter.page + 1 })}>
            Next
          </button>
          <span className="meta">{PAGE_SIZE} per page</span>
        </nav>
      )}
    </section>
  );
}

function gridColumns(grid: HTMLElement | null): number {
  if (!grid) return 1;
  const columns = getComputedStyle(grid).gridTemplateColumns.split(" ").filter(Boolean).length;
  return Math.max(1, columns);
}

function activeFilterCount(f: LibraryFilter): number {
  return [
    f.type,
    f.tags.length || f.tagsExclude.length,
    f.pennants.length || f.pennantsExclude.length,
    f.person,
    f.favorite,
    f.organized,
    f.minRating,
    f.color,
  ].filter(Boolean).length;
}

function TriSelect({ label, value, onChange }: { label: string; value: TriState; onChange: (v: TriState) => void }) {
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value as TriState)}>
        <option value="">any</option>
        <option value="1">yes</option>
        <option value="0">no</option>
      </select>
    </label>
  );
}

function FilterPanel({ filter, apply }: { filter: LibraryFilter; apply: (c: Partial<LibraryFilter>) => void }) {
  const tags = useApi<Tag[]>("/api/tags");
  const pennants = useApi<Pennant[]>("/api/pennants");
  const persons = useApi<Person[]>("/api/persons");

  return (
    <div className="filters" aria-label="Filters">
      <div className="filter-row">
        <label>
          Type
          <select value={filter.type} onChange={(e) => apply({ type: e.target.value })}>
            <option value="">all</option>
            <option value="video">videos</option>
            <option value="photo">photos</option>
          </select>
        </label>
        <TriSelect label="Favourite" value={filter.favorite} onChange={(favorite) => apply({ favorite })} />
        <TriSelect label="Organised" value={filter.organized} onChange={(organized) => apply({ organized })} />
        <label>
          Minimum rating
          <select value={filter.minRating} onChange={(e) => apply({ minRating: Number(e.target.value) })}>
            {[0, 1, 2, 3, 4, 5].map((n) => (
              <option key={n} value={n}>
                {n === 0 ? "any" : `${n}+ stars`}
              </option>
            ))}
          </select>
        </label>
        <label>
          Colour label
          <ColorLabelSelect value={filter.color} emptyText="any" onChange={(color) => apply({ color })} />
        </label>
        <label>
          Person
          <select
            value={filter.person ?? ""}
            onChange={(e) => apply({ person: e.target.value ? Number(e.target.value) : null })}
          >
            <option value="">anyone</option>
            {(persons.data ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <InlineError error={persons.error} />
      <IdChooser
        label="Tags"
        hint="Click once to require, twice to exclude, again to clear."
        options={(tags.data ?? []).map((t) => ({ id: t.id, name: t.name, color: t.color }))}
        include={filter.tags}
        exclude={filter.tagsExclude}
        onChange={(tagsInclude, tagsExclude) => apply({ tags: tagsInclude, tagsExclude })}
      />
      <InlineError error={tags.error} />
      <IdChooser
        label="Pennants"
        options={(pennants.data ?? []).map((p) => ({ id: p.id, name: p.short_label || p.name, color: p.color }))}
        include={filter.pennants}
        exclude={filter.pennantsExclude}
        onChange={(include, exclude) => apply({ pennants: include, pennantsExclude: exclude })}
      />
      <InlineError error={pennants.error} />
    </div>
  );
}

function IdChooser({
  label,
  hint,
  options,
  include,
  exclude,
  onChange,
}: {
  label: string;
  hint?: string;
  options: { id: number; name: string; color: string | null }[];
  include: number[];
  exclude: number[];
  onChange: (include: number[], exclude: number[]) => void;
}) {
  if (options.length === 0) return null;
  return (
    <fieldset className="id-chooser">
      <legend title={hint}>{label}</legend>
      {options.map((o) => {
        const state = include.includes(o.id) ? "include" : exclude.includes(o.id) ? "exclude" : "none";
        return (
          <button
            key={o.id}
            type="button"
            className={`chip chip-${state}`}
            style={{ borderColor: o.color || undefined }}
            aria-pressed={state !== "none"}
            title={state === "exclude" ? `without ${o.name}` : o.name}
            onClick={() => onChange(...cycleId(include, exclude, o.id))}
          >
            {state === "exclude" ? <Icon icon={Minus} size={12} /> : state === "include" ? <Icon icon={Plus} size={12} /> : null}
            {o.name}
          </button>
        );
      })}
    </fieldset>
  );
}
