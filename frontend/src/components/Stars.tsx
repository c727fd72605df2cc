import { Star } from "lucide-react";
import { Icon } from "./Icon";

// Star rating, read-only or editable (click a star; click the current one to clear).
export function Stars({
  value,
  onChange,
  small,
}: {
  value: number | null;
  onChange?: (rating: number) => void;
  small?: boolean;
}) {
  const current = value ?? 0;
  if (!onChange)
    return (
      <span className={`stars${small ? " stars-small" : ""}`} aria-label={`Rating ${current} of 5`}>
        {[1, 2, 3, 4, 5].map((n) => (
          <Icon key={n} icon={Star} filled={n <= current} size={small ? 12 : 14} className={n <= current ? "" : "stars-off"} />
        ))}
      </span>
    );
  return (
    <span className="stars stars-edit" role="group" aria-label="Rating">
      {[1, 2, 3, 4, 5].map((n) => (
        <button
          key={n}
          type="button"
          className={n <= current ? "star-on" : "star-off"}
          aria-label={`${n} star${n > 1 ? "s" : ""}`}
          aria-pressed={n <= current}
          onClick={() => onChange(n === current ? 0 : n)}
        >
          <Icon icon={Star} filled={n <= current} size={20} />
        </button>
      ))}
    </span>
  );
}
