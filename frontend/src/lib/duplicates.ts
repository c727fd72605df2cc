// The levels at which the duplicate scan records a pair, in the order it
// tests them: the first that matches names the pair.
export const DUPLICATE_LEVELS: [number, string][] = [
  [0, "identical file"],
  [1, "same size and length"],
  [2, "near-identical picture"],
  [5, "similar picture"],
  [4, "same name"],
  [3, "similar name"],
];

export function levelLabel(level: number): string {
  return DUPLICATE_LEVELS.find(([l]) => l === level)?.[1] ?? `level ${level}`;
}

// "level 2: near-identical picture, 96.88 % alike"
export function describePair(level: number, similarity: number): string {
  return `level ${level}: ${levelLabel(level)}, ${similarity.toFixed(similarity % 1 === 0 ? 0 : 2)} % alike`;
}

