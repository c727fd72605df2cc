import { FormEvent, useRef, useState } from "react";
import { CircleAlert, CircleCheck, CircleX, DatabaseBackup, Download, LoaderCircle, RefreshCw, Upload } from "lucide-react";
import { api } from "../lib/api";
import { download } from "../lib/download";
import { formatDate, formatSize } from "../lib/format";
import { checkDurationText, healthLabel, healthMessage, healthReport, type HealthItem } from "../lib/health";
import type { MediaPage } from "../lib/types";
import { useApi, useLoaded } from "../lib/useApi";
import { Icon } from "../components/Icon";
import { InlineError } from "../components/Notices";
import { useBusy } from "../lib/useAction";
import { DERIVED, type DerivedKind } from "../lib/regenerate";
import { useRemake } from "../lib/useRemake";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { RemakeProgressLine } from "../components/RemakeProgressLine";

interface Backup {
  id: number;
  file_path: string;
  file_size: number;
  created_at: string;
  is_auto: boolean;
}

interface IntegrityReport {
  verified: number;
  mismatched: number;
  total: number;
  files: { id: number; path: string; match: boolean; error?: string }[] | null;
}

interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  release_notes: string;
  signed: boolean;
  error?: string;
}

function Status({ text, error }: { text: string; error: string }) {
  return (
    <>
      {text && !error && <p className="meta">{text}</p>}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

function useRun() {
  const [text, setText] = useState("");
  const task = useBusy();
  const run = (label: string, work: () => Promise<string>) => task.run(async () => setText(await work()), label);
  return { text, error: task.error, busy: task.busy, run };
}

export function MaintenancePage() {
  // A backup made here changes the health report's last backup: it is asked for again.
  const [backupsMade, setBackupsMade] = useState(0);
  return (
    <section className="page maintenance">
      <h1>Maintenance</h1>
      <Health backupsMade={backupsMade} />
      <Backups onMade={() => setBackupsMade((n) => n + 1)} />
      <DerivedFiles />
      <MetadataTransfer />
      <Updates />
      <Support />
    </section>
  );
}

const LIGHTS = {
  ok: { icon: CircleCheck, label: "OK" },
  warning: { icon: CircleAlert, label: "Warning" },
  error: { icon: CircleX, label: "Error" },
} as const;

function Health({ backupsMade }: { backupsMade: number }) {
  // Asked for once per visit, on "Check again" and after a backup; a report
  // still running from an earlier visit is joined, not started twice.
  const health = useLoaded<HealthItem[]>(healthReport, `health-${backupsMade}`);
  const library = useApi<MediaPage>("/api/media?limit=1");
  const check = useRun();
  const [report, setReport] = useState<IntegrityReport | null>(null);
  return (
    <section aria-label="Health">
      <h2>
        Health{" "}
        <button type="button" className="link-button" onClick={health.reload} disabled={health.loading} aria-label="Check again" title="Check again">
          <Icon icon={RefreshCw} className={health.loading ? "spin" : undefined} />
        </button>
      </h2>
      {health.loading && (
        <p className="meta" role="status" data-testid="health-running">
          <Icon icon={LoaderCircle} className="spin" /> The health report is running: it checks the whole database, which for a
          library of {library.data ? `${library.data.total_count} items` : "this size"} takes{" "}
          {library.data ? checkDurationText(library.data.total_count) : "up to a minute per million items"}.
        </p>
      )}
      <InlineError error={health.error} />
      <ul className="health-list">
        {(health.data ?? []).map((item, i) => {
          const light = LIGHTS[item.status as keyof typeof LIGHTS] ?? LIGHTS.warning;
          return (
            <li key={i} className={`health health-${item.status}`} data-testid="health-light" data-status={item.status}>
              <Icon icon={light.icon} label={light.label} size={18} />
              <strong>{healthLabel(item)}</strong>
              <span className="meta break">
                {[item.version, item.path, healthMessage(item)].filter(Boolean).join(" · ")}
              </span>
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        disabled={check.busy}
        onClick={() =>
          check.run("Spot check", async () => {
            const r = await api.get<IntegrityReport>("/api/health/file-integrity");
            setReport(r);
            if (r.total === 0) return "No file has a stored hash yet, so there is nothing to compare.";
            return `${r.verified} of ${r.total} files match their stored hash, ${r.mismatched} do not.`;
          })
        }
      >
        Spot-check file integrity
      </button>
      <Status text={check.text} error={check.error} />
      {report && (report.files ?? []).some((f) => !f.match) && (
        <ul className="plain-list">
          {(report.files ?? [])
            .filter((f) => !f.match)
            .map((f) => (
              <li key={f.id} className="inline-error break">
                {f.path}: {f.error ?? "content changed"}
              </li>
            ))}
        </ul>
      )}
    </section>
  );
}

const KEPT = "Items whose file cannot be read or whose media root is offline keep what they have, and the run says how many were not made and why.";

const REMAKE_ALL: Record<DerivedKind, string> = {
  thumbs: `Every thumbnail of the library is made again from its file; each item shows its old one until the new one is in place. ${KEPT}`,
  previews: `Every video's preview clip is checked: missing clips and clips older than their video are made again, which runs ffmpeg once for each of them. Current clips are kept. ${KEPT}`,
  trickplay: `Every trickplay sheet is made again from its video, which runs ffmpeg once for each video longer than 10 seconds; each video keeps its old sheet until the new one is in place. ${KEPT}`,
};

// The files made from the media, made again: the missing ones, or all, with
// the progress of the run.
function DerivedFiles() {
  return (
    <section aria-label="Thumbnails, preview clips and trickplay">
      <h2>Thumbnails, preview clips and trickplay</h2>
      <p className="meta">
        Every scan makes the missing thumbnails. The missing trickplay sheets of videos longer than 10 seconds are made by the scan when the server starts, and a video&apos;s preview clip the first time it plays on the video&apos;s card. Make the missing ones here, or all of them again; one item&apos;s are remade on its page.
      </p>
      {(Object.keys(DERIVED) as DerivedKind[]).map((kind) => (
        <RemakeKind key={kind} kind={kind} />
      ))}
    </section>
  );
}

function RemakeKind({ kind }: { kind: DerivedKind }) {
  const remake = useRemake(kind);
  const [asking, setAsking] = useState(false);
  const what = DERIVED[kind].name;
  const title = what[0].toUpperCase() + what.slice(1);
  return (
    <div className="remake-kind" data-testid={`remake-${kind}`}>
      <h3>{title}</h3>
      <div className="toolbar">
        <button type="button" disabled={remake.busy} onClick={() => remake.start({ only_missing: true })}>
          Make the missing {what}
        </button>
        <button type="button" disabled={remake.busy} onClick={() => setAsking(true)}>
          Remake all {what}…
        </button>
      </div>
      <RemakeProgressLine label={title} progress={remake.progress} error={remake.error} />
      {asking && (
        <ConfirmDialog
          title={`Remake all ${what}?`}
          confirmText={`Remake all ${what}`}
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void remake.start({ only_missing: false });
          }}
        >
          <p>{REMAKE_ALL[kind]}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function baseName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

function Backups({ onMade }: { onMade: () => void }) {
  const list = useApi<Backup[]>("/api/backups");
  const action = useRun();
  const [restoring, setRestoring] = useState<Backup | null>(null);

  return (
    <section aria-label="Backups">
      <h2>Backups</h2>
      <div className="toolbar">
        <button
          type="button"
          disabled={action.busy || (!list.data && !list.error)}
          onClick={() =>
            action.run("Backup", async () => {
              const r = await api.post<{ path: string; size: number }>("/api/backups");
              list.reload();
              onMade();
              return `Backup ${baseName(r.path)} made (${formatSize(r.size)}).`;
            })
          }
        >
          <Icon icon={DatabaseBackup} /> Make a backup now
        </button>
        <button
          type="button"
          disabled={action.busy}
          onClick={() =>
            action.run("Verify", async () => {
              const r = await api.post<Record<string, unknown>>("/api/backups/verify");
              if (r.status !== "ok") throw new Error(String(r.message ?? r.integrity_check ?? "the newest backup is damaged"));
              return `Newest backup ${r.file} is sound: ${r.media_count} media, ${r.tags_count} tags, ${r.persons_count} persons.`;
            })
          }
        >
          Verify the newest backup
        </button>
      </div>
      <Status text={action.text} error={action.error} />
      <InlineError error={list.error} />
      {list.data && list.data.length === 0 && <p className="meta">No backups yet.</p>}
      <table className="plain-table" aria-label="Backup list">
        <tbody>
          {(list.data ?? []).map((b) => (
            <tr key={b.id || b.file_path} data-testid="backup-row">
              <td>{baseName(b.file_path)}</td>
              <td className="meta">{formatDate(b.created_at)}</td>
              <td className="meta">{formatSize(b.file_size)}</td>
              <td className="meta">{b.is_auto ? "automatic" : "by hand"}</td>
              <td>
                <button type="button" onClick={() => setRestoring(b)}>
                  Restore…
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {restoring && (
        <div className="dialog-backdrop">
          <div className="dialog" role="alertdialog" aria-label="Restore a backup">
            <h2>Restore {baseName(restoring.file_path)}?</h2>
            <p>
              The backup takes effect at the next start of the server. Every change made since {formatDate(restoring.created_at)} is lost,
              and the access token and password stored in that backup come back with it.
            </p>
            <div className="dialog-buttons">
              <button type="button" onClick={() => setRestoring(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  const chosen = restoring;
                  setRestoring(null);
                  action.run("Restore", async () => {
                    const r = await api.post<{ message: string }>("/api/backups/restore", { backup_path: chosen.file_path });
                    return `${baseName(chosen.file_path)} is staged. ${r.message}.`;
                  });
                }}
              >
                Restore at next start
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}

function MetadataTransfer() {
  const action = useRun();
  const [counts, setCounts] = useState<Record<string, number> | null>(null);
  const file = useRef<HTMLInputElement>(null);

  async function importFile() {
    const chosen = file.current?.files?.[0];
    if (!chosen) return;
    await action.run("Import", async () => {
      let body: unknown;
      try {
        body = JSON.parse(await chosen.text());
      } catch {
        throw new Error(`${chosen.name} is not a JSON export.`);
      }
      const r = await api.post<Record<string, number>>("/api/import", body);
      setCounts(r);
      const total = Object.values(r).reduce((a, b) => a + b, 0);
      return `Imported ${total} new rows from ${chosen.name}.`;
    });
    if (file.current) file.current.value = "";
  }

  return (
    <section aria-label="Metadata export">
      <h2>Metadata export and import</h2>
      <p className="meta">Tags, persons, ratings and the other library data as one JSON file; an import adds only the rows this library lacks.</p>
      <div className="toolbar">
        <button type="button" onClick={() => action.run("Export", async () => `Saved ${await download("GET", "/api/export", "velko-export.json")}.`)}>
          <Icon icon={Download} /> Export
        </button>
        <label className="file-button">
          <Icon icon={Upload} /> Import a file
          <input ref={file} type="file" accept="application/json,.json" onChange={importFile} aria-label="Import a metadata export" />
        </label>
      </div>
      <Status text={action.text} error={action.error} />
      {counts && (
        <table className="plain-table" aria-label="Imported rows">
          <tbody>
            {Object.entries(counts).map(([table, n]) => (
              <tr key={table}>
                <td>{table}</td>
                <td>{n}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

async function waitForRestart(): Promise<string> {
  for (let i = 0; i < 60; i++) {
    await new Promise((r) => window.setTimeout(r, 1000));
    try {
      const v = await api.get<{ version: string }>("/api/version");
      return v.version;
    } catch {
      // still restarting
    }
  }
  throw new Error("The server did not come back within a minute. Start it again by hand.");
}

function Updates() {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const action = useRun();
  const [messages, setMessages] = useState<string[]>([]);
  return (
    <section aria-label="Updates">
      <h2>Updates</h2>
      <button
        type="button"
        disabled={action.busy}
        onClick={() =>
          action.run("Update check", async () => {
            const r = await api.get<UpdateInfo>("/api/update/check");
            setInfo(r);
            if (r.error) throw new Error(r.error);
            return r.available ? `Version ${r.latest_version} is available.` : "This is the newest version.";
          })
        }
      >
        Check for updates
      </button>
      {info && (
        <dl className="details-list">
          <dt>Installed</dt>
          <dd>{info.current_version}</dd>
          <dt>Latest</dt>
          <dd>{info.latest_version || "unknown"}</dd>
          <dt>Signature</dt>
          <dd>{info.signed ? "signed by the release key" : "not signed: it cannot be installed"}</dd>
        </dl>
      )}
      {info?.release_notes && <pre className="release-notes">{info.release_notes}</pre>}
      {info?.available && (
        <button
          type="button"
          disabled={action.busy}
          onClick={() =>
            action.run("Update", async () => {
              const r = await api.post<{ status: string; error?: string; messages: string[] }>("/api/update/apply");
              setMessages(r.messages ?? []);
              if (r.status !== "restarting") throw new Error(r.error ?? r.status);
              const version = await waitForRestart();
              return `Updated: the server runs version ${version} again.`;
            })
          }
        >
          Install {info.latest_version}
        </button>
      )}
      {messages.length > 0 && (
        <ul className="plain-list">
          {messages.map((m, i) => (
            <li key={i}>{m}</li>
          ))}
        </ul>
      )}
      <Status text={action.text} error={action.error} />
    </section>
  );
}

function Support() {
  const report = useRun();
  const send = useRun();
  const [form, setForm] = useState({ type: "feedback", title: "", description: "", email: "" });

  function submit(event: FormEvent) {
    event.preventDefault();
    send.run("Feedback", async () => {
      const r = await api.post<{ status: string }>("/api/feedback", form);
      setForm({ ...form, title: "", description: "" });
      return r.status === "submitted"
        ? "Thank you: the feedback was sent."
        : "The feedback could not be sent now and was kept in the local audit log.";
    });
  }

  return (
    <section aria-label="Support">
      <h2>Support</h2>
      <button type="button" onClick={() => report.run("Support report", async () => `Saved ${await download("GET", "/api/support-report", "support-report.txt")}.`)}>
        <Icon icon={Download} /> Download the support report
      </button>
      <Status text={report.text} error={report.error} />
      <form className="feedback-form" onSubmit={submit} aria-label="Feedback">
        <label>
          Type
          <select value={form.type} onChange={(e) => setForm({ ...form, type: e.target.value })}>
            <option value="bug">Bug</option>
            <option value="feature">Feature wish</option>
            <option value="feedback">Feedback</option>
          </select>
        </label>
        <label>
          Title
          <input required value={form.title} onChange={(e) => setForm({ ...form, title: e.target.value })} />
        </label>
        <label>
          Description
          <textarea value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
        </label>
        <label>
          E-mail (optional, for an answer)
          <input type="email" value={form.email} onChange={(e) => setForm({ ...form, email: e.target.value })} />
        </label>
        <button type="submit" disabled={send.busy || !form.title.trim()}>
          Send
        </button>
      </form>
      <Status text={send.text} error={send.error} />
    </section>
  );
}
