import type { ReactNode } from "react";
import { readableOn } from "../lib/contrast";

interface ChipTag {
  name: string;
  color: string | null;
  solid?: boolean;
  text_color?: string | null;
}

export function TagChip({ tag, children }: { tag: ChipTag; children?: ReactNode }) {
  const color = tag.color || "#607080";
  const style = tag.solid
    ? { background: color, color: readableOn(color, tag.text_color || "#fff"), borderColor: color }
    : { borderColor: color, color: tag.text_color || undefined };
  return (
    <span className="chip" style={style}>
      {tag.name}
      {children}
    </span>
  );
}
