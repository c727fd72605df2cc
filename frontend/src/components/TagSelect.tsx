import type { Tag, TagCategory, TagGroup } from "../lib/types";
import { tagChoices, type TagChoices } from "../lib/tagChoices";
import { useApi } from "../lib/useApi";

// The tags with the country flags apart, and the failure of any list; read
// only while `wanted`.
export function useTagChoices(wanted = true): {
  choices: TagChoices;
  all: Tag[];
  error: unknown;
  reload: () => void;
  loaded: boolean;
} {
  const tags = useApi<Tag[]>(wanted ? "/api/tags" : null);
  const groups = useApi<TagGroup[]>(wanted ? "/api/tag-groups" : null);
  const categories = useApi<TagCategory[]>(wanted ? "/api/tag-categories" : null);
  return {
    choices: tagChoices(tags.data ?? [], groups.data ?? [], categories.data ?? []),
    all: tags.data ?? [],
    error: tags.error ?? groups.error ?? categories.error,
    loaded: tags.data !== null,
    reload: () => {
      tags.reload();
      groups.reload();
      categories.reload();
    },
  };
}

// The country flags by continent, as the options of a select of their own.
export function FlagSelect({
  choices,
  value,
  onChange,
  label = "Country flag",
  emptyText = "country flag…",
}: {
  choices: TagChoices;
  value: string;
  onChange: (id: string) => void;
  label?: string;
  emptyText?: string;
}) {
  if (choices.flagCount === 0) return null;
  const isFlag = choices.flags.some((g) => g.tags.some((t) => String(t.id) === value));
  return (
    <select aria-label={label} value={isFlag ? value : ""} onChange={(e) => onChange(e.target.value)}>
      <option value="">{emptyText}</option>
      {choices.flags.map((g) => (
        <optgroup key={g.id} label={g.name}>
          {g.tags.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

// One tag out of all: the user's tags in the first list, the flags in the second.
export function TagSelect({
  choices,
  value,
  onChange,
  label,
  flagLabel,
}: {
  choices: TagChoices;
  value: string;
  onChange: (id: string) => void;
  label: string;
  flagLabel: string;
}) {
  const isMain = choices.main.some((t) => String(t.id) === value);
  return (
    <>
      <select aria-label={label} value={isMain ? value : ""} onChange={(e) => onChange(e.target.value)}>
        <option value="">tag…</option>
        {choices.main.map((t) => (
          <option key={t.id} value={t.id}>
            {t.name}
          </option>
        ))}
      </select>
      <FlagSelect choices={choices} value={value} onChange={onChange} label={flagLabel} />
    </>
  );
}
