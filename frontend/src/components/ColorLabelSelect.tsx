import { COLOR_LABELS } from "../lib/filters";

// The colour labels as a choice; `emptyText` names the choice of none.
export function ColorLabelSelect({
  value,
  emptyText,
  onChange,
}: {
  value: string;
  emptyText: string;
  onChange: (label: string) => void;
}) {
  return (
    <select value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{emptyText}</option>
      {COLOR_LABELS.map((c) => (
        <option key={c} value={c}>
          {c}
        </option>
      ))}
    </select>
  );
}
