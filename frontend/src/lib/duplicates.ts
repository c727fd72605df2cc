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


// The review shows the pairs a page at a time; the list reply holds the name,
// thumbnail and size of both sides, and only the pairs on screen ask for the
// rest (length, resolution), a few requests at a time.
export const PAIRS_PER_PAGE = 20;
export const DETAIL_REQUESTS_AT_ONCE = 3;

export function pairPage<T>(pairs: T[], page: number, perPage = PAIRS_PER_PAGE): { shown: T[]; page: number; pages: number } {
  const pages = Math.max(1, Math.ceil(pairs.length / perPage));
  const at = Math.min(Math.max(1, page), pages);
  return { shown: pairs.slice((at - 1) * perPage, at * perPage), page: at, pages };
}

// Runs `load` for keys it has not run for, at most `limit` at once, newest
// wishes first: the pairs the user scrolls to come before those scrolled past.
export class DetailQueue<K, V> {
  private readonly done = new Map<K, V | null>();
  private readonly waiting: K[] = [];
  private readonly asked = new Set<K>();
  private running = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly load: (key: K) => Promise<V>,
    private readonly limit = DETAIL_REQUESTS_AT_ONCE,
  ) {}

  get(key: K): V | null | undefined {
    return this.done.get(key);
  }

  want(key: K): void {
    if (this.asked.has(key)) return;
    this.asked.add(key);
    this.waiting.push(key);
    this.pump();
  }

  // A key no longer on screen gives up its place, unless already asked for.
  forget(key: K): void {
    const index = this.waiting.indexOf(key);
    if (index < 0) return;
    this.waiting.splice(index, 1);
    this.asked.delete(key);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get inFlight(): number {
    return this.running;
  }

  private pump(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const key = this.waiting.pop()!;
      this.running++;
      this.load(key)
        .then((value) => this.done.set(key, value))
        .catch(() => this.done.set(key, null))
        .finally(() => {
          this.running--;
          this.listeners.forEach((l) => l());
          this.pump();
        });
    }
  }
}
