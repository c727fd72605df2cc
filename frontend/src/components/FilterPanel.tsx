import { Minus, Plus } from "lucide-react";
import { cycleId, LibraryFilter, TriState } from "../lib/filters";
import { byName } from "../lib/collate";
import type { Pennant, Person } from "../lib/types";
import { useApi } from "../lib/useApi";
import { ColorLabelSelect } from "./ColorLabelSelect";
import { Icon } from "./Icon";
import { InlineError } from "./Notices";
import { useTagChoices } from "./TagSelect";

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

interface Choice {
  id: number;
  name: string;
  color: string | null;
}

// The library's filters: type, marks, person, and tags and pennants to
// require or leave out. The country flags wait folded under their own heading.
export function FilterPanel({ filter, apply }: { filter: LibraryFilter; apply: (c: Partial<LibraryFilter>) => void }) {
  const tags = useTagChoices();
  const pennants = useApi<Pennant[]>("/api/pennants");
  const persons = useApi<Person[]>("/api/persons");
  const chooseTags = (include: number[], exclude: number[]) => apply({ tags: include, tagsExclude: exclude });
  const asChoice = (t: Choice) => ({ id: t.id, name: t.name, color: t.color });
  const flagIds = new Set(tags.choices.flags.flatMap((g) => g.tags.map((t) => t.id)));
  const flagsChosen = [...filter.tags, ...filter.tagsExclude].filter((id) => flagIds.has(id)).length;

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
            {byName(persons.data ?? []).map((p) => (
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
        options={tags.choices.main.map(asChoice)}
        include={filter.tags}
        exclude={filter.tagsExclude}
        onChange={chooseTags}
      />
      {tags.choices.flagCount > 0 && (
        <details className="flag-chooser" data-testid="flag-chooser">
          <summary>
            Country flags <span className="meta">{tags.choices.flagCount}{flagsChosen ? ` · ${flagsChosen} chosen` : ""}</span>
          </summary>
          {tags.choices.flags.map((g) => (
            <IdChooser
              key={g.id}
              label={g.name}
              options={g.tags.map(asChoice)}
              include={filter.tags}
              exclude={filter.tagsExclude}
              onChange={chooseTags}
            />
          ))}
        </details>
      )}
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
  options: Choice[];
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
