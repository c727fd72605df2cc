import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useNavigationType, useSearchParams } from "react-router-dom";
import { api, errorText } from "../lib/api";
import {
  defaultOrder,
  filterFromSearch,
  filterToApiQuery,
  filterToSearch,
  isWholeLibrary,
  LibraryFilter,
  pageCount,
  PAGE_SIZE,
  SearchMode,
  SORT_KEYS,
  SORT_LABELS,
  SortKey,
  updateFilter,
} from "../lib/filters";
import type { MediaPage } from "../lib/types";
import { MediaCard } from "../components/MediaCard";
import { InlineError } from "../components/Notices";
import { BulkBar } from "../components/BulkBar";
import { useChanges } from "../components/UndoRedo";
import { applyClick, EMPTY_SELECTION, isSelected, selectAll, Selection, toggle } from "../lib/selection";
import type { MediaItem } from "../lib/types";
import { ArrowDown, ArrowUp } from "lucide-react";
import { Icon } from "../components/Icon";
import { AISearchResults } from "../components/AISearchResults";
import { isAISearchMode } from "../lib/aiSearch";
import { rememberItems } from "../lib/knownItems";
import { lastItem, rememberListing } from "../lib/listing";
import { followScan, IDLE_FOLLOW } from "../lib/scanFollow";
import { isLibraryTask } from "../lib/libraryScan";
import { useTaskFeed } from "../lib/taskFeed";
import { useServerBack } from "../lib/useApi";
import { FilterPanel } from "../components/FilterPanel";
import { EmptyLibrary } from "../components/EmptyLibrary";
import { SavedFilterBar } from "../components/SavedFilterBar";

export function LibraryPage() {
  const [params, setParams] = useSearchParams();
  const filter = useMemo(() => filterFromSearch(params), [params]);
  const [page, setPage] = useState<MediaPage | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [showFilters, setShowFilters] = useState(false);
  const [query, setQuery] = useState(filter.q);
  const [focusIndex, setFocusIndex] = useState(-1);
  const [selectingAll, setSelectingAll] = useState("");
  const searchBox = useRef<HTMLInputElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const navigation = useNavigationType();
  const aiMode = isAISearchMode(filter.mode) ? filter.mode : null;
  // The AI searches answer from their own routes; the listing waits meanwhile.
  const apiQuery = aiMode ? "" : filterToApiQuery(filter).toString();
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  // Selected items by id, kept across pages for the bulk bar.
  const known = useRef(new Map<number, MediaItem>());
  const [generation, setGeneration] = useState(0);
  const refresh = useCallback(() => setGeneration((g) => g + 1), []);
  useChanges(refresh);
  useServerBack(refresh, error !== null);
  // The query whose page is shown: a new one starts without a focused card.
  const shownQuery = useRef("");
  // The card to focus once the page is there, after Back from an item.
  const focusAfterLoad = useRef<number | null>(navigation === "POP" ? lastItem() : null);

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
    const fresh = shownQuery.current !== apiQuery;
    if (fresh) setLoading(true);
    api
      .get<MediaPage>(`/api/media?${apiQuery}`)
      .then((reply) => {
        if (!current) return;
        const items = reply.items ?? [];
        for (const item of items) known.current.set(item.id, item);
        rememberItems(items);
        const listQuery = new URLSearchParams(apiQuery);
        listQuery.delete("limit");
        listQuery.delete("offset");
        const view = filterToSearch(filter);
        view.delete("page");
        rememberListing({
          query: listQuery.toString(),
          search: view.toString(),
          offset: reply.offset,
          pageSize: PAGE_SIZE,
          ids: items.map((i) => i.id),
          total: reply.total_count,
        });
        setPage(reply);
        setError(null);
        if (fresh) setFocusIndex(-1);
        shownQuery.current = apiQuery;
      })
      .catch((err: unknown) => current && setError(err))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [apiQuery, generation, aiMode]);

  // A running scan brings items in: the page is read again now and then, and
  // once more when the scan ends.
  const { tasks } = useTaskFeed();
  const follow = useRef(IDLE_FOLLOW);
  useEffect(() => {
    const { next, refresh: due } = followScan(follow.current, tasks, isLibraryTask, Date.now());
    follow.current = next;
    if (due && !aiMode) refresh();
  }, [tasks, aiMode, refresh]);

  const items = aiMode ? [] : page?.items ?? [];
  const pages = pageCount(page?.total_count ?? 0);

  // Back from an item: its card takes the focus again.
  useEffect(() => {
    const id = focusAfterLoad.current;
    if (id === null || !page) return;
    focusAfterLoad.current = null;
    const index = items.findIndex((i) => i.id === id);
    if (index < 0) return;
    setFocusIndex(index);
    grid.current?.querySelector<HTMLElement>(`[data-testid=media-card][data-id="${id}"]`)?.focus({ preventScroll: true });
  }, [page]); // eslint-disable-line react-hooks/exhaustive-deps

  // Every item of the view, across its pages, for Ctrl+A.
  async function selectWholeView() {
    if (aiMode || !page) return;
    if (page.total_count <= items.length) {
      setSelection(selectAll(selection, items.map((i) => i.id)));
      return;
    }
    setSelectingAll("Selecting every item of this view…");
    try {
      const all = await api.get<MediaPage>(`/api/media?${filterToApiQuery({ ...filter, page: 1 }, 0)}`);
      const list = all.items ?? [];
      for (const item of list) known.current.set(item.id, item);
      setSelection(selectAll(selection, list.map((i) => i.id)));
      setSelectingAll("");
    } catch (err) {
      setSelectingAll(`Select all: ${errorText(err)}`);
    }
  }

  // Keyboard: "/" searches, arrows move through the cards, Enter opens,
  // Space selects the focused card, Ctrl+A the whole view, Esc clears,
  // "[" and "]" turn the page.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement;
      if (target.closest("input, textarea, select, [role=dialog]")) return;
      if (event.key === "Escape" && selection.ids.length) {
        setSelection(EMPTY_SELECTION);
        return;
      }
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a" && !aiMode) {
        event.preventDefault();
        void selectWholeView();
        return;
      }
      const card = target.closest<HTMLElement>("[data-testid=media-card]");
      if (event.key === " " && card) {
        event.preventDefault();
        setSelection(toggle(selection, Number(card.dataset.id)));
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
        const from = card ? items.findIndex((i) => String(i.id) === card.dataset.id) : focusIndex;
        const next = Math.min(items.length - 1, Math.max(0, (from < 0 ? focusIndex : from) + moves[event.key]));
        setFocusIndex(next);
        grid.current?.querySelectorAll<HTMLElement>("[data-testid=media-card]")[next]?.focus();
      }
      if (event.key === "Enter" && focusIndex >= 0 && items[focusIndex] && target === document.body)
        navigate(`/media/${items[focusIndex].id}`);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const emptyLibrary = !aiMode && page !== null && !error && page.total_count === 0 && isWholeLibrary(filter);
  if (emptyLibrary)
    return (
      <section className="library">
        <EmptyLibrary onChanged={refresh} />
      </section>
    );
  return (
    <section className="library">
      <h1 className="sr-only">Library</h1>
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
        <select
          aria-label="Sort by"
          value={filter.sort}
          onChange={(e) => {
            const sort = e.target.value as SortKey;
            apply({ sort, order: defaultOrder(sort) });
          }}
        >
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
        {!aiMode && <SavedFilterBar filter={filter} />}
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
      {selectingAll && (
        <p className={selectingAll.startsWith("Select all:") ? "inline-error" : "meta"} role="status">
          {selectingAll}
        </p>
      )}
      <InlineError error={aiMode ? null : error} />
      {aiMode && <AISearchResults mode={aiMode} q={filter.q} />}
      {!aiMode && page && items.length === 0 && !error && <p className="meta">No media match this view.</p>}
      {!aiMode && page && items.length === 0 && !error && filter.mode === "fulltext" && filter.q && (
        <p data-testid="fuzzy-offer">
          A fuzzy search finds the letters in order with anything between them.{" "}
          <button type="button" onClick={() => apply({ mode: "fuzzy" })}>
            Search “{filter.q}” as Fuzzy
          </button>
        </p>
      )}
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
