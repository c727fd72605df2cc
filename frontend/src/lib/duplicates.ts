import { countText } from "./format";
import type { TaskInfo } from "./types";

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


// "level 2: near-identical picture, 93.75–96.88 % alike" for a set whose
// pairs are that alike.
export function describeSet(level: number, similarities: number[]): string {
  const text = (n: number) => n.toFixed(n % 1 === 0 ? 0 : 2);
  const low = Math.min(...similarities);
  const high = Math.max(...similarities);
  const alike = low === high ? text(low) : `${text(low)}–${text(high)}`;
  return `level ${level}: ${levelLabel(level)}, ${alike} % alike`;
}

// The duplicate scan records all its pairs at its end; until then the
// server shows it as this task.
export const SCAN_TASK = "duplicates_scan";

export type ScanView =
  | { state: "running" | "done" | "stopped" | "none" }
  | { state: "failed"; message: string };

// Where the duplicate scan stands in the server's task list; "none" when it
// is not listed (never run, or ended long enough ago to be dropped).
export function scanOf(tasks: Pick<TaskInfo, "id" | "status" | "message">[]): ScanView {
  const task = tasks.find((t) => t.id === SCAN_TASK);
  if (!task) return { state: "none" };
  if (task.status === "running") return { state: "running" };
  if (task.status === "done") return { state: "done" };
  if (task.status === "stopped") return { state: "stopped" };
  return { state: "failed", message: task.message ?? "" };
}

// What the page says once a scan it followed has ended, with the open pairs
// counted afterwards (null when they could not be counted).
export function scanEndText(view: ScanView, openPairs: number | null): string {
  const pairs = openPairs === null ? "" : `: ${countText(openPairs, "open pair")}`;
  if (view.state === "failed") return `Scan failed: ${view.message || "the server's log holds the reason"}.`;
  if (view.state === "stopped") return `Scan stopped before it finished${pairs}.`;
  if (view.state === "done") return `Scan finished${pairs}.`;
  // Ended while this page did not look: how is not known.
  return `Scan ended${pairs}.`;
}

// One pair of the server's listing.
export interface DuplicatePair {
  id: number;
  media_id_a: number;
  media_id_b: number;
  detection_level: number;
  similarity: number;
  status: string;
  filename_a: string;
  thumb_a: string;
  size_a: number;
  filename_b: string;
  thumb_b: string;
  size_b: number;
}

// An item of a set, as the pairs name it.
export interface SetItem {
  id: number;
  name: string;
  thumb: string;
  size: number;
}

// Items that one level's open pairs join, directly or through others.
export interface DuplicateSet {
  key: string;
  level: number;
  items: SetItem[]; // the suggested keeper first, then by falling size
  pairs: DuplicatePair[];
}

// The review shows this many sets a page, and the items of a large set up to
// this many until asked for all; only the items on screen ask for their
// details (length, resolution, folder, date), a few requests at a time.
export const SETS_PER_PAGE = 20;
export const ITEMS_SHOWN = 24;
export const PAIRS_PER_READ = 1000;
export const DETAIL_REQUESTS_AT_ONCE = 3;
// A set of more pairs than this is read as one fewer pairs than its items,
// which still join them all, so a set of many near-identical items shows at
// once; the review reads its other pairs only to decide them all.
export const WHOLE_SET_PAIRS = 5000;

// The server lists a window of pairs set by set: a set's pairs come
// together, its first pair names its newest item, and the sets of a level
// follow by their newest item. So a set ends where another level begins or a
// pair of a newer item than the set's first one comes.
export function splitSets(pairs: DuplicatePair[]): DuplicatePair[][] {
  const runs: DuplicatePair[][] = [];
  let newest = -1;
  let level = -1;
  for (const p of pairs) {
    const newer = Math.max(p.media_id_a, p.media_id_b);
    if (runs.length === 0 || p.detection_level !== level || newer > newest) {
      runs.push([]);
      level = p.detection_level;
      newest = newer;
    }
    runs[runs.length - 1].push(p);
  }
  return runs;
}

// Where a set stands in the server's order: its level and newest item, as
// its first pair names them. A window can start after it ("after").
export interface SetKey {
  level: number;
  newest: number;
}

export function keyOf(run: DuplicatePair[]): SetKey {
  const first = run[0];
  return { level: first.detection_level, newest: Math.max(first.media_id_a, first.media_id_b) };
}

export function keyText(key: SetKey): string {
  return `${key.level}:${key.newest}`;
}

// The sets that one run of the listing makes once the trashed items and
// their pairs leave it: taking an item out can part the others.
export function setsOfRun(run: DuplicatePair[], trashed: ReadonlySet<number>): DuplicateSet[] {
  const live = run.filter((p) => !trashed.has(p.media_id_a) && !trashed.has(p.media_id_b));
  const parent = new Map<number, number>();
  const root = (id: number): number => {
    let at = id;
    while (parent.get(at) !== at) at = parent.get(at)!;
    parent.set(id, at);
    return at;
  };
  const items = new Map<number, SetItem>();
  for (const p of live) {
    for (const [id, name, thumb, size] of [
      [p.media_id_a, p.filename_a, p.thumb_a, p.size_a],
      [p.media_id_b, p.filename_b, p.thumb_b, p.size_b],
    ] as [number, string, string, number][]) {
      if (!parent.has(id)) parent.set(id, id);
      items.set(id, { id, name, thumb, size });
    }
    parent.set(root(p.media_id_a), root(p.media_id_b));
  }
  const sets = new Map<number, DuplicateSet>();
  for (const p of live) {
    const at = root(p.media_id_a);
    let set = sets.get(at);
    if (!set) sets.set(at, (set = { key: "", level: p.detection_level, items: [], pairs: [] }));
    set.pairs.push(p);
  }
  for (const [id, item] of items) sets.get(root(id))!.items.push(item);
  return [...sets.values()].map((set) => {
    set.items.sort(keeperFirst);
    set.key = `${set.level}:${set.items.map((i) => i.id).join(",")}`;
    return set;
  });
}

// The suggested keeper: the largest file, the older item of equal ones.
function keeperFirst(x: SetItem, y: SetItem): number {
  return y.size - x.size || x.id - y.id;
}

// One page of sets read after the set `start` (from the first set when
// null), and the set the next page starts after.
export interface SetPage {
  start: SetKey | null;
  sets: DuplicateSet[];
  next: SetKey | null;
  more: boolean;
}

// A window of the open pairs after the set `after` (from the first when null).
export type ReadPairs = (after: SetKey | null, offset: number, limit: number) => Promise<DuplicatePair[]>;

// Reads windows of pairs after `start` until `want` sets are whole (or the
// list ends). A set is whole once the pair after it has been read, so the
// read goes on past a set that spans windows. The next page starts after the
// last set taken, which holds whatever leaves the list before it.
export async function readSetPage(
  read: ReadPairs,
  start: SetKey | null,
  trashed: ReadonlySet<number>,
  { want = SETS_PER_PAGE, perRead = PAIRS_PER_READ, onRead }: { want?: number; perRead?: number; onRead?: (pairs: number) => void } = {},
): Promise<SetPage> {
  const sets: DuplicateSet[] = [];
  let held: DuplicatePair[] = []; // the pairs read of a set that may go on
  let heldAt = 0; // the window offset of held[0]
  let next = start;
  let pairsRead = 0;
  for (;;) {
    const got = await read(start, heldAt + held.length, perRead);
    pairsRead += got.length;
    onRead?.(pairsRead);
    const ended = got.length < perRead;
    const runs = splitSets(held.concat(got));
    const whole = ended ? runs.length : runs.length - 1;
    for (let r = 0; r < whole; r++) {
      if (sets.length >= want) return { start, sets, next, more: true };
      sets.push(...setsOfRun(runs[r], trashed));
      heldAt += runs[r].length;
      next = keyOf(runs[r]);
    }
    if (ended) return { start, sets, next, more: false };
    held = runs[runs.length - 1];
    if (sets.length >= want) return { start, sets, next, more: true };
  }
}

// Whether a set read with sets of up to `whole` pairs coming whole may have
// come as only the pairs that join its items: only one of this many items
// can have more pairs.
export function mayHoldMorePairs(set: DuplicateSet, whole = WHOLE_SET_PAIRS): boolean {
  return (set.items.length * (set.items.length - 1)) / 2 > whole;
}

// Every open pair among the items of `set`, read in windows (of the whole
// pairs) from the set on.
export async function readWholeSet(read: ReadPairs, set: DuplicateSet, perRead = PAIRS_PER_READ): Promise<DuplicatePair[]> {
  const items = new Set(set.items.map((i) => i.id));
  const newest = Math.max(...items);
  const pairs: DuplicatePair[] = [];
  for (let offset = 0; ; offset += perRead) {
    const got = await read({ level: set.level, newest: newest - 1 }, offset, perRead);
    const runs = splitSets(got);
    // The set is the run that begins with a pair of its newest item; a
    // later window begins inside it.
    if (runs.length === 0 || (offset === 0 && (keyOf(runs[0]).level !== set.level || keyOf(runs[0]).newest !== newest))) break;
    pairs.push(...runs[0].filter((p) => items.has(p.media_id_a) && items.has(p.media_id_b)));
    if (runs.length > 1 || got.length < perRead) break;
  }
  return pairs;
}

// The number of pairs in the whole order, as the X-Total-Count header of a
// window's reply names it.
export function pairTotal(header: string | null): number {
  const n = header === null || header.trim() === "" ? NaN : Number(header);
  if (!Number.isSafeInteger(n) || n < 0) throw new Error("The server did not say how many pairs it holds.");
  return n;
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
