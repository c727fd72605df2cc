import React, { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { ScanSearch } from "lucide-react";
import { api, errorText } from "../lib/api";
import { DetailQueue, describePair, DUPLICATE_LEVELS, pairPage } from "../lib/duplicates";
import { libraryCounts } from "../lib/libraryCounts";
import { countText, formatDuration, formatSize } from "../lib/format";
import { history } from "../lib/history";
import type { MediaItem } from "../lib/types";
import { useApi } from "../lib/useApi";
import { Icon } from "../components/Icon";
import { InlineError, useNotices } from "../components/Notices";
import { useBusy } from "../lib/useAction";

interface DuplicatePair {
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

const STATUSES: [string, string][] = [
  ["open", "Open"],
  ["kept_a", "Kept left"],
  ["kept_b", "Kept right"],
  ["skipped", "Not duplicates"],
];

// How long the pair list must stay the same before a scan counts as done:
// the server reports no progress for it, only the pairs it records.
const SCAN_QUIET_POLLS = 5;
const SCAN_POLL_MS = 2000;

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

function Duplicates() {
  const [status, setStatus] = useState("open");
  const [level, setLevel] = useState("");
  const [pageNo, setPageNo] = useState(1);
  const pairs = useApi<DuplicatePair[]>(`/api/duplicates?status=${status}`);
  // Pairs resolved here leave the list at once, without reading it again.
  const [resolved, setResolved] = useState<Set<number>>(new Set());
  const [scan, setScan] = useState<{ running: boolean; text: string }>({ running: false, text: "" });
  const { showError } = useNotices();
  const stop = useRef(false);
  const details = useRef(new DetailQueue<number, MediaItem>((id) => api.get<MediaItem>(`/api/media/${id}`)));
  const top = useRef<HTMLDivElement>(null);

  useEffect(() => () => void (stop.current = true), []);
  useEffect(() => setResolved(new Set()), [pairs.data]);
  useEffect(() => setPageNo(1), [status, level]);

  // Starts a scan and follows it: the list is read again until it has stayed
  // the same for a while.
  async function scanNow() {
    try {
      await api.post("/api/duplicates/scan");
    } catch (err) {
      showError(err, "Duplicate scan");
      return;
    }
    setScan({ running: true, text: "Scanning…" });
    let last = -1;
    let quiet = 0;
    while (!stop.current && quiet < SCAN_QUIET_POLLS) {
      await new Promise((r) => window.setTimeout(r, SCAN_POLL_MS));
      try {
        const list = await api.get<DuplicatePair[]>("/api/duplicates?status=open");
        const n = list?.length ?? 0;
        quiet = n === last ? quiet + 1 : 0;
        last = n;
        setScan({ running: true, text: `Scanning… ${n} open pair${n === 1 ? "" : "s"} so far` });
        if (status === "open") pairs.reload();
      } catch (err) {
        setScan({ running: false, text: `Scan: ${errorText(err)}` });
        return;
      }
    }
    setScan({ running: false, text: `Scan finished: ${last} open pair${last === 1 ? "" : "s"}.` });
    pairs.reload();
  }

  const matching = (pairs.data ?? []).filter((p) => !resolved.has(p.id) && (level === "" || p.detection_level === Number(level)));
  const { shown, page, pages } = pairPage(matching, pageNo);
  const turn = (to: number) => {
    setPageNo(to);
    top.current?.scrollIntoView({ block: "start" });
  };
  const pager = pages > 1 && (
    <nav className="pager" aria-label="Pair pages">
      <button type="button" disabled={page <= 1} onClick={() => turn(page - 1)}>
        Previous
      </button>
      <span>
        Page {page} of {pages}
      </span>
      <button type="button" disabled={page >= pages} onClick={() => turn(page + 1)}>
        Next
      </button>
    </nav>
  );
  return (
    <>
      <div className="toolbar" ref={top}>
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
        {pairs.data && (
          <span className="meta" data-testid="pair-count">
            {countText(matching.length, "pair")}
          </span>
        )}
        <span className="meta" role="status" data-testid="scan-state">
          {scan.text}
        </span>
      </div>
      <InlineError error={pairs.error} />
      <p className="meta">
        "Keep" only records your decision: both items stay in the library. "Keep …, trash …" also moves the other item to
        the trash, from where the Trash page restores it.
      </p>
      {pairs.data && matching.length === 0 && <p className="meta">No pairs here.</p>}
      {pager}
      <ul className="pair-list">
        {shown.map((p) => (
          <PairRow
            key={p.id}
            pair={p}
            details={details.current}
            onResolved={() => setResolved((set) => new Set(set).add(p.id))}
          />
        ))}
      </ul>
      {pager}
    </>
  );
}

// The detail of one media item once it is on screen, from the shared queue.
function useDetail(queue: DetailQueue<number, MediaItem>, id: number, visible: boolean): MediaItem | null {
  const [, rerender] = useState(0);
  useEffect(() => queue.subscribe(() => rerender((n) => n + 1)), [queue]);
  useEffect(() => {
    if (visible) queue.want(id);
    else queue.forget(id);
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

function PairRow({
  pair,
  details,
  onResolved,
}: {
  pair: DuplicatePair;
  details: DetailQueue<number, MediaItem>;
  onResolved: () => void;
}) {
  const [row, visible] = useOnScreen<HTMLLIElement>();
  const a = useDetail(details, pair.media_id_a, visible);
  const b = useDetail(details, pair.media_id_b, visible);
  const task = useBusy();
  const { busy, error } = task;

  const run = (work: () => Promise<void>) =>
    task.run(async () => {
      await work();
      onResolved();
    });

  const resolve = (status: string) => run(() => api.put(`/api/duplicates/${pair.id}`, { status }));

  // Keeps one side and moves the other to the trash in one step; the trash
  // (and the header's undo) brings it back.
  const keepAndTrash = (keep: "a" | "b") =>
    run(async () => {
      const other = keep === "a" ? pair.media_id_b : pair.media_id_a;
      await api.post(`/api/media/${other}/trash`);
      history.recordServer("moving to the trash");
      await api.put(`/api/duplicates/${pair.id}`, { status: keep === "a" ? "kept_a" : "kept_b" });
    });

  const side = (name: string, thumb: string, size: number, item: MediaItem | null, id: number) => (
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
        <div className="meta" data-testid="pair-side-facts">
          {formatSize(size)}
          {item?.duration_seconds ? ` · ${formatDuration(item.duration_seconds)}` : ""}
          {item?.resolution ? ` · ${item.resolution}` : ""}
        </div>
      </figcaption>
    </figure>
  );

  return (
    <li className="pair" ref={row} data-testid="duplicate-pair" data-id={pair.id} data-level={pair.detection_level}>
      {side(pair.filename_a, pair.thumb_a, pair.size_a, a, pair.media_id_a)}
      <div className="pair-middle">
        <span data-testid="pair-level">{describePair(pair.detection_level, pair.similarity)}</span>
        {pair.status === "open" ? (
          <>
            <button type="button" disabled={busy} onClick={() => resolve("kept_a")} title="Records the decision; both items stay in the library">
              Keep left
            </button>
            <button type="button" disabled={busy} onClick={() => resolve("kept_b")} title="Records the decision; both items stay in the library">
              Keep right
            </button>
            <button type="button" disabled={busy} onClick={() => keepAndTrash("a")}>
              Keep left, trash right
            </button>
            <button type="button" disabled={busy} onClick={() => keepAndTrash("b")}>
              Keep right, trash left
            </button>
            <button type="button" disabled={busy} onClick={() => resolve("skipped")}>
              Not a duplicate
            </button>
          </>
        ) : (
          <span className="meta">{STATUSES.find(([v]) => v === pair.status)?.[1] ?? pair.status}</span>
        )}
        {error && (
          <span className="inline-error" role="alert">
            {error}
          </span>
        )}
      </div>
      {side(pair.filename_b, pair.thumb_b, pair.size_b, b, pair.media_id_b)}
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
