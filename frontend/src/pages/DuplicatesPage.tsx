import React, { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { ScanSearch } from "lucide-react";
import { api, errorText, openReply } from "../lib/api";
import {
  pairTotal,
  describePair,
  describeSet,
  DetailQueue,
  DUPLICATE_LEVELS,
  type DuplicatePair,
  type DuplicateSet,
  ITEMS_SHOWN,
  keyText,
  mayHoldMorePairs,
  type ReadPairs,
  readSetPage,
  readWholeSet,
  scanEndText,
  scanOf,
  type SetItem,
  type SetKey,
  type SetPage,
  setsOfRun,
  WHOLE_SET_PAIRS,
} from "../lib/duplicates";
import { libraryCounts } from "../lib/libraryCounts";
import { countText, fileNameOf, formatDate, formatDuration, formatSize } from "../lib/format";
import { history } from "../lib/history";
import type { MediaItem } from "../lib/types";
import { useApi } from "../lib/useApi";
import { pollTasksNow, useTaskFeed } from "../lib/taskFeed";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Icon } from "../components/Icon";
import { InlineError, useNotices } from "../components/Notices";
import { useChanges } from "../components/UndoRedo";
import { useBusy } from "../lib/useAction";

const STATUSES: [string, string][] = [
  ["open", "Open"],
  ["kept_a", "Kept left"],
  ["kept_b", "Kept right"],
  ["skipped", "Not duplicates"],
];

const DECIDED_PER_PAGE = 20;

type Tab = "duplicates" | "stories" | "curate" | "counts";

export function DuplicatesPage() {
  const [tab, setTab] = useState<Tab>("duplicates");
  return (
    <section className="page">
      <h1>Curation</h1>
      <div className="tabs" role="tablist">
        {(
          [
            ["duplicates", "Duplicates"],
            ["stories", "Stories"],
            ["curate", "Best of"],
            ["counts", "Library counts"],
          ] as [Tab, string][]
        ).map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "duplicates" && <Duplicates />}
      {tab === "stories" && <Stories />}
      {tab === "curate" && <Curate />}
      {tab === "counts" && <Counts />}
    </section>
  );
}

// The listing's address for a window of pairs; after a set, and with a set
// of many pairs as only the pairs that join its items, when asked.
function pairsPath(status: string, level: string, offset: number, limit: number, after?: SetKey | null, setPairs?: number): string {
  const params = new URLSearchParams({ status, limit: String(limit), offset: String(offset) });
  if (level !== "") params.set("level", level);
  if (after) params.set("after", keyText(after));
  if (setPairs) params.set("set_pairs", String(setPairs));
  return `/api/duplicates?${params}`;
}

// The number of pairs of a status (and level) in the listing, from a window
// past its end: the server counts them without putting them in order. The
// open ones leave out pairs with an item in the trash.
async function countOf(status: string, level: string): Promise<number> {
  const reply = await openReply(pairsPath(status, level, Number.MAX_SAFE_INTEGER, 1));
  await reply.body?.cancel();
  return pairTotal(reply.headers.get("X-Total-Count"));
}

function Duplicates() {
  const [status, setStatus] = useState("open");
  const [level, setLevel] = useState("");
  // Read again after a scan or an undo: the view starts anew.
  const [generation, setGeneration] = useState(0);
  const [count, setCount] = useState<number | null>(null);
  // Counted again a moment after decisions: the pairs of items that went to
  // the trash leave the count too.
  const [recount, setRecount] = useState(0);
  const recountTimer = useRef<number | undefined>(undefined);
  const [scan, setScan] = useState<{ running: boolean; text: string }>({ running: false, text: "" });
  // One queue for the items' details while the page is open: a view that
  // starts anew (another level, after a scan) neither asks for them again
  // nor adds its requests to those of the view before it still under way.
  const details = useRef(new DetailQueue<number, MediaItem>((id) => api.get<MediaItem>(`/api/media/${id}`)));
  // While a scan is followed: task lists asked for from this moment on tell
  // how it stands (0 for one this page found running).
  const [following, setFollowing] = useState<number | null>(null);
  const feed = useTaskFeed();
  const { showError } = useNotices();

  useChanges(useCallback(() => setGeneration((g) => g + 1), []));
  useEffect(() => () => window.clearTimeout(recountTimer.current), []);
  useEffect(() => {
    setCount(null);
  }, [status, level, generation]);
  useEffect(() => {
    let current = true;
    countOf(status, level)
      .then((n) => current && setCount(n))
      .catch(() => current && setCount(null));
    return () => void (current = false);
  }, [status, level, generation, recount]);

  // The scan's task tells when its pairs are recorded, however it was started.
  useEffect(() => {
    if (!feed.known) return;
    const view = scanOf(feed.tasks);
    if (view.state === "running") {
      if (following === null) setFollowing(0);
      setScan({ running: true, text: "Scanning… the pairs it finds are listed when it ends." });
      return;
    }
    if (following === null || feed.askedAt < following) return;
    setFollowing(null);
    countOf("open", "")
      .then((n) => setScan({ running: false, text: scanEndText(view, n) }))
      .catch(() => setScan({ running: false, text: scanEndText(view, null) }))
      .finally(() => setGeneration((g) => g + 1));
  }, [feed]); // eslint-disable-line react-hooks/exhaustive-deps

  function decided(pairs: number) {
    setCount((c) => (c === null ? c : Math.max(0, c - pairs)));
    window.clearTimeout(recountTimer.current);
    recountTimer.current = window.setTimeout(() => setRecount((r) => r + 1), 300);
  }

  async function scanNow() {
    try {
      await api.post("/api/duplicates/scan");
    } catch (err) {
      showError(err, "Duplicate scan");
      return;
    }
    // The server lists the scan's task from its answer on.
    setFollowing(Date.now());
    setScan({ running: true, text: "Scanning…" });
    pollTasksNow();
  }

  return (
    <>
      <div className="toolbar">
        <label>
          Status{" "}
          <select value={status} onChange={(e) => setStatus(e.target.value)}>
            {STATUSES.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label>
          Level{" "}
          <select value={level} onChange={(e) => setLevel(e.target.value)}>
            <option value="">all</option>
            {DUPLICATE_LEVELS.map(([v, l]) => (
              <option key={v} value={v}>
                {v}: {l}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={scanNow} disabled={scan.running}>
          <Icon icon={ScanSearch} /> Scan now
        </button>
        {count !== null && (
          <span className="meta" data-testid="pair-count">
            {countText(count, status === "open" ? "open pair" : "pair")}
          </span>
        )}
        <span className="meta" role="status" data-testid="scan-state">
          {scan.text}
        </span>
      </div>
      {status === "open" ? (
        <SetReview key={`${level}/${generation}`} level={level} details={details.current} onDecided={decided} />
      ) : (
        <DecidedPairs key={`${status}/${level}/${generation}`} status={status} level={level} />
      )}
    </>
  );
}

// The open pairs of a level as sets, a page of sets at a time. The server
// leaves out of the open pairs those it was told are no duplicates and those
// with an item in the trash; the next page starts after the last set of this
// one, whatever left the listing (the server keeps the later sets in place);
// items this page moved to the trash leave every set at once.
function SetReview({
  level,
  details,
  onDecided,
}: {
  level: string;
  details: DetailQueue<number, MediaItem>;
  onDecided: (pairs: number) => void;
}) {
  const [page, setPage] = useState<SetPage | null>(null);
  const [reading, setReading] = useState<number | null>(0);
  const [error, setError] = useState<unknown>(null);
  // What this view moved to the trash: none of it shows in a set.
  const trash = useRef(new Set<number>());
  const [keep, setKeep] = useState<Record<string, number>>({});
  const [confirming, setConfirming] = useState(false);
  const [bulk, setBulk] = useState("");
  const top = useRef<HTMLDivElement>(null);

  // Windows of the open pairs, a set of many pairs by only the pairs that
  // join its items; and all of a set's pairs, for deciding them all.
  const readSets: ReadPairs = useCallback(
    (after, offset, limit) => api.get<DuplicatePair[]>(pairsPath("open", level, offset, limit, after, WHOLE_SET_PAIRS)),
    [level],
  );
  const readPairs: ReadPairs = useCallback(
    (after, offset, limit) => api.get<DuplicatePair[]>(pairsPath("open", level, offset, limit, after)),
    [level],
  );

  const load = useCallback(
    async (start: SetKey | null) => {
      setReading(0);
      setError(null);
      try {
        setPage(await readSetPage(readSets, start, trash.current, { onRead: setReading }));
        setKeep({});
      } catch (err) {
        setError(err);
      } finally {
        setReading(null);
      }
    },
    [readSets],
  );

  useEffect(() => void load(null), [load]);

  const turn = (start: SetKey | null) => {
    void load(start);
    top.current?.scrollIntoView({ block: "start" });
  };

  // A page whose sets are all decided gives way to the next one.
  useEffect(() => {
    if (page && page.sets.length === 0 && page.more && reading === null && !error) turn(page.next);
  });

  const keeperOf = (set: DuplicateSet) => keep[set.key] ?? set.items[0].id;

  async function decide(id: number, status: string) {
    await api.put(`/api/duplicates/${id}`, { status });
  }

  // The set leaves the page, and what went to the trash leaves every set.
  function settle(done: DuplicateSet, trashed: number[]) {
    trashed.forEach((id) => trash.current.add(id));
    setPage((p) => p && { ...p, sets: p.sets.filter((s) => s.key !== done.key).flatMap((s) => (trashed.length ? setsOfRun(s.pairs, trash.current) : [s])) });
  }

  // Keeps one item of the set and moves the others to the trash, which takes
  // the set's pairs out of the open ones; the trash (and the header's undo)
  // brings the items back, and with them the whole set. Returns how many went.
  async function keepOne(set: DuplicateSet, keepID: number): Promise<number> {
    const others = set.items.filter((i) => i.id !== keepID).map((i) => i.id);
    await api.post("/api/bulk/trash", { media_ids: others });
    history.recordLocal({
      label: `trash of ${countText(others.length, "item")}`,
      undo: async () => void (await api.post("/api/bulk/restore", { media_ids: others })),
      redo: async () => void (await api.post("/api/bulk/trash", { media_ids: others })),
    });
    settle(set, others);
    // Each pair of the set has an item in the trash now: all left the open ones.
    onDecided(set.pairs.length);
    return others.length;
  }

  // Every pair of the set, also those a set of many pairs was not read with.
  async function notDuplicates(set: DuplicateSet) {
    const pairs = mayHoldMorePairs(set) ? await readWholeSet(readPairs, set) : [];
    const ids = new Set([...set.pairs, ...pairs].map((p) => p.id));
    for (const id of ids) await decide(id, "skipped");
    settle(set, []);
    onDecided(ids.size);
  }

  const sets = page?.sets ?? [];
  const toTrash = sets.reduce((n, s) => n + s.items.length - 1, 0);

  // Every set of the page keeps its marked item. An item trashed for an
  // earlier set (another level's, in the view of all levels) has left the
  // later ones, which may have parted them.
  async function keepMarkedOfAll() {
    setConfirming(false);
    let done = 0;
    try {
      for (const set of sets) {
        for (const piece of setsOfRun(set.pairs, trash.current)) {
          setBulk(`Moving to the trash… ${done} of ${countText(toTrash, "item")}`);
          const marked = keeperOf(set);
          done += await keepOne(piece, piece.items.some((i) => i.id === marked) ? marked : piece.items[0].id);
        }
      }
      setBulk(`${countText(done, "item")} moved to the trash.`);
    } catch (err) {
      setBulk(`Stopped after ${countText(done, "item")}: ${errorText(err)}`);
    }
  }

  const pager = (where: "above" | "below") =>
    page &&
    (page.start !== null || page.more) && (
      <nav className="pager" aria-label={`Set pages ${where} the sets`}>
        <button type="button" disabled={page.start === null || reading !== null} onClick={() => turn(null)}>
          First sets
        </button>
        <button type="button" disabled={!page.more || reading !== null} onClick={() => turn(page.next)}>
          Next sets
        </button>
      </nav>
    );
  return (
    <>
      <div ref={top} />
      <InlineError error={error} />
      <p className="meta">
        A set holds the items that this level's open pairs join. "Keep this one, trash the others" moves the other items of its set to the
        trash, from where the Trash page (or Undo) brings them back with their set; "Not duplicates" only records the decision.
      </p>
      {reading !== null && (
        <p className="meta" role="status" data-testid="sets-reading">
          Reading the pairs… {reading > 0 ? countText(reading, "pair") : ""}
        </p>
      )}
      {page && reading === null && sets.length === 0 && !page.more && <p className="meta">No open pairs here.</p>}
      {sets.length > 0 && (
        <div className="toolbar">
          <button type="button" className="danger" onClick={() => setConfirming(true)}>
            Keep the marked item of each set, trash the others
          </button>
          <span className="meta" data-testid="set-count">
            {countText(sets.length, "set")} on this page
          </span>
          {bulk && (
            <span className="meta" role="status" data-testid="bulk-state">
              {bulk}
            </span>
          )}
        </div>
      )}
      {confirming && (
        <ConfirmDialog
          title={`Move ${countText(toTrash, "item")} to the trash?`}
          confirmText={`Move ${countText(toTrash, "item")} to the trash`}
          danger
          onConfirm={keepMarkedOfAll}
          onCancel={() => setConfirming(false)}
        >
          <p>
            Of each of the {countText(sets.length, "set")} on this page the item marked "Keep" stays; the other {countText(toTrash, "item")} go to the
            trash, from where the Trash page restores them.
          </p>
        </ConfirmDialog>
      )}
      {pager("above")}
      <ul className="set-list">
        {sets.map((set) => (
          <SetCard
            key={set.key}
            set={set}
            keeper={keeperOf(set)}
            onKeeper={(id) => setKeep((k) => ({ ...k, [set.key]: id }))}
            details={details}
            onKeepOne={async (id) => void (await keepOne(set, id))}
            onNotDuplicates={() => notDuplicates(set)}
          />
        ))}
      </ul>
      {pager("below")}
    </>
  );
}

function SetCard({
  set,
  keeper,
  onKeeper,
  details,
  onKeepOne,
  onNotDuplicates,
}: {
  set: DuplicateSet;
  keeper: number;
  onKeeper: (id: number) => void;
  details: DetailQueue<number, MediaItem>;
  onKeepOne: (id: number) => Promise<void>;
  onNotDuplicates: () => Promise<void>;
}) {
  const [all, setAll] = useState(false);
  const task = useBusy();
  const shown = all ? set.items : set.items.slice(0, ITEMS_SHOWN);
  return (
    <li className="dup-set" data-testid="duplicate-set" data-level={set.level} aria-label={`Set of ${set.items.length} items`}>
      <div className="dup-set-head">
        <span data-testid="set-level">{describeSet(set.level, set.pairs.map((p) => p.similarity))}</span>
        <span className="meta">{countText(set.items.length, "item")}</span>
        <button type="button" disabled={task.busy} onClick={() => task.run(onNotDuplicates)}>
          Not duplicates
        </button>
        {task.error && (
          <span className="inline-error" role="alert">
            {task.error}
          </span>
        )}
      </div>
      <ul className="dup-items">
        {shown.map((item) => (
          <SetItemCard
            key={item.id}
            item={item}
            group={set.key}
            kept={item.id === keeper}
            busy={task.busy}
            details={details}
            onKeeper={() => onKeeper(item.id)}
            onKeepOne={() => task.run(() => onKeepOne(item.id))}
          />
        ))}
      </ul>
      {!all && set.items.length > shown.length && (
        <button type="button" className="link-button" onClick={() => setAll(true)}>
          Show all {set.items.length} items
        </button>
      )}
    </li>
  );
}

// The detail of one media item once it is on screen, from the shared queue.
function useDetail(queue: DetailQueue<number, MediaItem>, id: number, visible: boolean): MediaItem | null {
  const [, rerender] = useState(0);
  useEffect(() => queue.subscribe(() => rerender((n) => n + 1)), [queue]);
  useEffect(() => {
    if (!visible) return queue.forget(id);
    queue.want(id);
    // A view that goes (another level, a new reading) gives up what it still waits for.
    return () => queue.forget(id);
  }, [queue, id, visible]);
  return queue.get(id) ?? null;
}

// Whether an element is on screen (or near it).
function useOnScreen<T extends Element>(): [React.RefObject<T>, boolean] {
  const ref = useRef<T>(null);
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return setVisible(true);
    const observer = new IntersectionObserver(([entry]) => setVisible(entry.isIntersecting), { rootMargin: "200px" });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, visible];
}

// The folder part of a stored path ("" at the top of its media folder).
function folderOf(path: string): string {
  const at = path.search(/[/\\][^/\\]*$/);
  return at > 0 ? path.slice(0, at) : "";
}

// The name the file had before the import gave it a code: the original name
// with the extension the file keeps.
function originalFileName(name: string, path: string): string {
  const file = fileNameOf(path);
  const dot = file.lastIndexOf(".");
  return dot > 0 ? name + file.slice(dot) : name;
}

function SetItemCard({
  item,
  group,
  kept,
  busy,
  details,
  onKeeper,
  onKeepOne,
}: {
  item: SetItem;
  group: string;
  kept: boolean;
  busy: boolean;
  details: DetailQueue<number, MediaItem>;
  onKeeper: () => void;
  onKeepOne: () => void;
}) {
  const [row, visible] = useOnScreen<HTMLLIElement>();
  const detail = useDetail(details, item.id, visible);
  const name = detail ? originalFileName(item.name, detail.path) : item.name;
  const facts = [
    formatSize(item.size),
    detail?.resolution ?? "",
    detail?.duration_seconds ? formatDuration(detail.duration_seconds) : "",
    detail?.media_type ?? "",
    formatDate(detail?.date_created),
  ].filter(Boolean);
  return (
    <li className={`dup-item${kept ? " dup-kept" : ""}`} ref={row} data-testid="set-item" data-id={item.id}>
      <Link to={`/media/${item.id}`} className="dup-thumb">
        {item.thumb ? (
          <img src={`/thumbs/${encodeURIComponent(item.thumb)}`} alt={item.name} loading="lazy" decoding="async" />
        ) : (
          <div className="no-thumb">no picture</div>
        )}
      </Link>
      <div className="dup-facts">
        <div className="break" data-testid="set-item-name">
          {name}
        </div>
        <div className="meta break" data-testid="set-item-folder">
          {detail ? `Folder: ${folderOf(detail.path) || "(top of the media folder)"}` : ""}
        </div>
        <div className="meta" data-testid="set-item-facts">
          {facts.join(" · ")}
        </div>
      </div>
      <div className="dup-choice">
        <label>
          <input type="radio" name={`keep-${group}`} checked={kept} onChange={onKeeper} /> Keep<span className="sr-only"> {name}</span>
        </label>
        <button type="button" disabled={busy} onClick={onKeepOne} aria-label={`Keep this one, trash the others: ${name}`}>
          Keep this one, trash the others
        </button>
      </div>
    </li>
  );
}

// Pairs already decided, a page at a time as the server lists them.
function DecidedPairs({ status, level }: { status: string; level: string }) {
  const [pageNo, setPageNo] = useState(0);
  // One more than a page: whether a next page exists.
  const pairs = useApi<DuplicatePair[]>(pairsPath(status, level, pageNo * DECIDED_PER_PAGE, DECIDED_PER_PAGE + 1));
  const shown = (pairs.data ?? []).slice(0, DECIDED_PER_PAGE);
  const more = (pairs.data?.length ?? 0) > DECIDED_PER_PAGE;
  const pager = (where: "above" | "below") =>
    (pageNo > 0 || more) && (
      <nav className="pager" aria-label={`Pair pages ${where} the pairs`}>
        <button type="button" disabled={pageNo === 0} onClick={() => setPageNo(pageNo - 1)}>
          Previous
        </button>
        <span>Page {pageNo + 1}</span>
        <button type="button" disabled={!more} onClick={() => setPageNo(pageNo + 1)}>
          Next
        </button>
      </nav>
    );
  return (
    <>
      <InlineError error={pairs.error} />
      {pairs.data && shown.length === 0 && <p className="meta">No pairs here.</p>}
      {pager("above")}
      <ul className="pair-list">
        {shown.map((p) => (
          <PairRow key={p.id} pair={p} />
        ))}
      </ul>
      {pager("below")}
    </>
  );
}

function PairRow({ pair }: { pair: DuplicatePair }) {
  const side = (name: string, thumb: string, size: number, id: number) => (
    <figure className="pair-side">
      <Link to={`/media/${id}`}>
        {thumb ? (
          <img src={`/thumbs/${encodeURIComponent(thumb)}`} alt={name} loading="lazy" decoding="async" />
        ) : (
          <div className="no-thumb">no picture</div>
        )}
      </Link>
      <figcaption>
        <div className="break">{name}</div>
        <div className="meta">{formatSize(size)}</div>
      </figcaption>
    </figure>
  );
  return (
    <li className="pair" data-testid="duplicate-pair" data-id={pair.id} data-level={pair.detection_level}>
      {side(pair.filename_a, pair.thumb_a, pair.size_a, pair.media_id_a)}
      <div className="pair-middle">
        <span data-testid="pair-level">{describePair(pair.detection_level, pair.similarity)}</span>
        <span className="meta">{STATUSES.find(([v]) => v === pair.status)?.[1] ?? pair.status}</span>
      </div>
      {side(pair.filename_b, pair.thumb_b, pair.size_b, pair.media_id_b)}
    </li>
  );
}

interface Story {
  type: string;
  title: string;
  subtitle?: string;
  icon: string;
  media: { id: number; thumb_path: string }[] | null;
}

function Stories() {
  const stories = useApi<{ count: number; stories: Story[] | null }>("/api/stories");
  return (
    <>
      <InlineError error={stories.error} />
      {stories.data && !stories.data.stories && <p className="meta">No stories yet.</p>}
      {(stories.data?.stories ?? []).map((s, i) => (
        <section key={i} className="story">
          <h2>
            <span className="emoji">{s.icon}</span> {s.title}
          </h2>
          {s.subtitle && <p className="meta">{s.subtitle}</p>}
          <div className="story-strip">
            {(s.media ?? []).map((m) => (
              <Link key={m.id} to={`/media/${m.id}`}>
                {m.thumb_path ? <img src={`/thumbs/${encodeURIComponent(m.thumb_path)}`} alt="" /> : <span className="no-thumb">#{m.id}</span>}
              </Link>
            ))}
          </div>
        </section>
      ))}
    </>
  );
}

interface CuratedItem {
  id: number;
  name: string;
  title?: string;
  media_type: string;
  rating: number;
  favorite: boolean;
  quality_score: number;
  play_count: number;
  person_count: number;
  score: number;
}

function Curate() {
  const [limit, setLimit] = useState(20);
  const [reply, setReply] = useState<{ count: number; items: CuratedItem[] | null } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = useCallback(() => {
    api
      .post<{ count: number; items: CuratedItem[] | null }>("/api/media/auto-curate", { limit })
      .then((r) => {
        setReply(r);
        setError(null);
      })
      .catch(setError);
  }, [limit]);
  useEffect(load, [load]);
  return (
    <>
      <label>
        How many{" "}
        <input type="number" min={1} max={200} value={limit} onChange={(e) => setLimit(Number(e.target.value) || 20)} />
      </label>
      <InlineError error={error} />
      <table className="plain-table">
        <thead>
          <tr>
            <th>Item</th>
            <th>Score</th>
            <th>Rating</th>
            <th>Plays</th>
            <th>Persons</th>
            <th>Quality</th>
          </tr>
        </thead>
        <tbody>
          {(reply?.items ?? []).map((item) => (
            <tr key={item.id}>
              <td>
                <Link to={`/media/${item.id}`}>{item.title || item.name}</Link>
              </td>
              <td>{item.score.toFixed(0)}</td>
              <td>{item.rating}</td>
              <td>{item.play_count}</td>
              <td>{item.person_count}</td>
              <td>{item.quality_score.toFixed(0)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function Counts() {
  const stats = useApi<Record<string, unknown>>("/api/media/stats");
  const top = (stats.data?.top_tags as { name: string; count: number }[] | null) ?? [];
  return (
    <>
      <InlineError error={stats.error} />
      <div className="stat-cards" data-testid="library-counts">
        {libraryCounts(stats.data ?? {}).map((c) => (
          <div key={c.key}>
            <div className="meta">{c.label}</div>
            <strong>{c.value}</strong>
          </div>
        ))}
      </div>
      {top.length > 0 && (
        <>
          <h2>Most used tags</h2>
          <ul className="plain-list">
            {top.map((t) => (
              <li key={t.name}>
                {t.name}: {t.count}
              </li>
            ))}
          </ul>
        </>
      )}
    </>
  );
}
