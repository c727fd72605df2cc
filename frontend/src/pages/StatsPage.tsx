import { useState } from "react";
import { formatDuration, formatSize } from "../lib/format";
import { useApi } from "../lib/useApi";
import { InlineError } from "../components/Notices";

interface Stats {
  total_media: number;
  total_photos: number;
  total_videos: number;
  total_size: number;
}

type Row = Record<string, string | number>;
interface Detailed {
  overview?: Record<string, number>;
  [key: string]: unknown;
}

const TABS = ["tags", "formats", "persons", "playback", "timeline"] as const;

const NUMBER_LABELS: Record<string, string> = {
  no_tags: "Items without a tag",
  no_persons: "Items without a person",
};

// A horizontal bar chart of label/count rows.
export function BarChart({ rows, labelKey, title }: { rows: Row[]; labelKey: string; title: string }) {
  const max = Math.max(1, ...rows.map((r) => Number(r.count) || 0));
  return (
    <figure className="chart" aria-label={title}>
      <figcaption>{title}</figcaption>
      {rows.length === 0 && <p className="meta">No data.</p>}
      {rows.map((r, i) => (
        <div className="bar-row" key={i}>
          <span className="bar-label">{String(r[labelKey] ?? "")}</span>
          <span className="bar" style={{ width: `${((Number(r.count) || 0) / max) * 100}%` }} />
          <span className="bar-value">{r.count}</span>
        </div>
      ))}
    </figure>
  );
}

export function StatsPage() {
  const stats = useApi<Stats>("/api/stats");
  const [tab, setTab] = useState<(typeof TABS)[number]>("tags");
  const detailed = useApi<Detailed>(`/api/stats/detailed?tab=${tab}`);
  const d = detailed.data ?? {};
  const lists = (Object.entries(d).filter(([, v]) => Array.isArray(v)) as [string, Row[]][]).map(
    ([key, rows]): [string, Row[]] => [key, key === "tag_usage" ? rows.filter((r) => Number(r.count) > 0) : rows],
  );
  const numbers = Object.entries(d).filter(([k, v]) => typeof v === "number" && k !== "overview") as [string, number][];

  return (
    <section className="page">
      <h1>Statistics</h1>
      <InlineError error={stats.error} />
      {stats.data && (
        <div className="stat-cards">
          <div><strong>{stats.data.total_media}</strong> media</div>
          <div><strong>{stats.data.total_videos}</strong> videos</div>
          <div><strong>{stats.data.total_photos}</strong> photos</div>
          <div><strong>{formatSize(stats.data.total_size)}</strong></div>
          {d.overview?.total_duration !== undefined && <div><strong>{formatDuration(d.overview.total_duration)}</strong> total</div>}
          {d.overview?.curated_pct !== undefined && <div><strong>{d.overview.curated_pct}%</strong> organised</div>}
        </div>
      )}
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      <InlineError error={detailed.error} />
      {numbers.map(([k, v]) => (
        <p key={k}>
          {NUMBER_LABELS[k] ?? k.replace(/_/g, " ")}: <strong>{k.includes("duration") || k.includes("time") ? formatDuration(v) : v}</strong>
        </p>
      ))}
      <div className="charts">
        {lists.map(([key, rows]) => (
          <BarChart key={key} title={key.replace(/_/g, " ")} rows={rows} labelKey={labelKeyOf(rows)} />
        ))}
      </div>
    </section>
  );
}

function labelKeyOf(rows: Row[]): string {
  const first = rows[0];
  if (!first) return "name";
  return Object.keys(first).find((k) => k !== "count") ?? "name";
}
