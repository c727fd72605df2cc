// Names in the order people read them: letters without regard to case or
// accents first, and the digits in a name as numbers ("Clip 2" before
// "Clip 10").
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

export function byName<T extends { name: string }>(list: readonly T[]): T[] {
  return [...list].sort((x, y) => compareNames(x.name, y.name));
}
