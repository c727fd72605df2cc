// Text set on a colour the user chose (a pennant, a solid tag) stays
// readable: the text colour given is kept when it stands out enough from the
// ground, otherwise black or white, whichever stands out more, takes its place.

// The least contrast of small text against its ground.
export const LEAST_CONTRAST = 4.5;

function channels(colour: string): [number, number, number] | null {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim())?.[1];
  if (!hex) return null;
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join("") : hex;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as [number, number, number];
}

function luminance([r, g, b]: [number, number, number]): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The contrast ratio of two colours, from 1 (the same) to 21 (black on white).
export function contrast(a: string, b: string): number | null {
  const ca = channels(a);
  const cb = channels(b);
  if (!ca || !cb) return null;
  const [hi, lo] = [luminance(ca), luminance(cb)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The text colour to set on `ground`: `wanted` when it is readable there.
export function readableOn(ground: string | null | undefined, wanted?: string | null): string | undefined {
  if (!ground || !channels(ground)) return wanted || undefined;
  if (wanted && (contrast(ground, wanted) ?? 0) >= LEAST_CONTRAST) return wanted;
  return (contrast(ground, "#000000") ?? 0) >= (contrast(ground, "#ffffff") ?? 0) ? "#000000" : "#ffffff";
}
