import type { LucideIcon } from "lucide-react";

// The UI's own symbols are SVG icons, so they render without any font on the
// machine. A label makes the icon itself announce something; without one it
// is decoration beside a text.
export function Icon({
  icon: Glyph,
  label,
  filled,
  size = 16,
  className,
}: {
  icon: LucideIcon;
  label?: string;
  filled?: boolean;
  size?: number;
  className?: string;
}) {
  return (
    <Glyph
      className={`icon${className ? ` ${className}` : ""}`}
      size={size}
      fill={filled ? "currentColor" : "none"}
      aria-hidden={label ? undefined : true}
      aria-label={label}
      role={label ? "img" : undefined}
      focusable={false}
    />
  );
}
