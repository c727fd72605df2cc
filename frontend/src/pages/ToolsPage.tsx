import { useState } from "react";
import { Download, Lock, LockOpen } from "lucide-react";
import { api } from "../lib/api";
import { useAction } from "../lib/useAction";
import { Failure } from "../components/Failure";
import { download } from "../lib/download";
import { announceChange } from "../lib/history";
import type { MediaPage } from "../lib/types";
import { Icon } from "../components/Icon";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { countText } from "../lib/format";
import { useApi } from "../lib/useApi";

interface ParseResult {
  media_id: number;
  original_name: string;
  suggested_tags: string[] | null;
  suggested_date: string | null;
  persons: string[] | null;
}

interface OrphanReport {
  scanned: number;
  orphaned: number;
  soft_deleted: number;
  samples?: string[];
  dry_run: boolean;
  ran_at: string;
}

// Library tools: suggestions read from file names, the clean-up of entries
// whose files are gone, the chiffre mapping, and the import of every sidecar.
export function ToolsPage() {
  return (
    <section className="page">
      <h1>Library tools</h1>
      <ParseNames />
      <Orphans />
      <ChiffreTools />
      <SidecarImport />
    </section>
  );
}

function ParseNames() {
  const parse = useAction<ParseResult[]>();
  return (
    <section>
      <h2>Suggestions from file names</h2>
      <p className="meta">Reads dates, persons and tags from the names of the library's items; nothing is changed.</p>
      <button
        type="button"
        disabled={parse.busy}
        onClick={() =>
          parse.run(async () => {
            const page = await api.get<MediaPage>("/api/media?limit=500");
            return (await api.post<ParseResult[]>("/api/parse-filenames", { media_ids: (page.items ?? []).map((i) => i.id) })) ?? [];
          })
        }
      >
        Read file names
      </button>
      <Failure text={parse.error} />
      {parse.value && (
        <table className="plain-table" data-testid="parse-results">
          <thead>
            <tr>
              <th>File</th>
              <th>Date</th>
              <th>Persons</th>
              <th>Tags</th>
            </tr>
          </thead>
          <tbody>
            {parse.value
              .filter((r) => r.suggested_date || r.persons || r.suggested_tags)
              .map((r) => (
                <tr key={r.media_id}>
                  <td>{r.original_name}</td>
                  <td>{r.suggested_date ?? ""}</td>
                  <td>{(r.persons ?? []).join(", ")}</td>
                  <td className="emoji-text">{(r.suggested_tags ?? []).join(", ")}</td>
                </tr>
              ))}
          </tbody>
        </table>
      )}
      {parse.value && !parse.value.some((r) => r.suggested_date || r.persons || r.suggested_tags) && (
        <p className="meta">No suggestions in {parse.value.length} names.</p>
      )}
    </section>
  );
}

function Orphans() {
  const report = useAction<OrphanReport>();
  const shown = report.value;
  return (
    <section>
      <h2>Entries whose files are gone</h2>
      <p className="meta">First a dry run lists what would go; the clean-up then moves those entries to the trash.</p>
      <button type="button" disabled={report.busy} onClick={() => report.run(() => api.get<OrphanReport>("/api/media/orphans"))}>
        Look for missing files (dry run)
      </button>{" "}
      <button
        type="button"
        disabled={report.busy || !shown?.dry_run || shown.orphaned === 0}
        onClick={() =>
          report.run(async () => {
            const done = await api.post<OrphanReport>("/api/media/cleanup-orphaned");
            announceChange();
            return done;
          })
        }
      >
        Clean up {shown?.dry_run && shown.orphaned ? `${shown.orphaned} entries` : ""}
      </button>
      <Failure text={report.error} />
      {shown && (
        <div data-testid="orphan-report">
          <p>
            {shown.dry_run ? "Dry run" : "Clean-up"}: {shown.scanned} checked, {shown.orphaned} without their file
            {shown.dry_run ? "" : `, ${shown.soft_deleted} moved to the trash`}.
          </p>
          {shown.samples && (
            <ul className="plain-list">
              {shown.samples.map((s) => (
                <li key={s} className="break">
                  {s}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}

interface DechiffreOutcome {
  id: number;
  status?: string;
  error?: string;
}

// What a whole-library rename says it will do, and what it did.
const WHOLE_LIBRARY = {
  restore: {
    title: (n: number) => `Give all ${countText(n, "item")} their original names back?`,
    words:
      "Each file on disk is renamed from its code to the name it had before the import; where that name is taken in its folder, a number is added (name_2). The catalogue keeps every item as it is.",
    confirm: (n: number) => `Restore ${countText(n, "name")}`,
  },
  chiffre: {
    title: (n: number) => `Rename all ${countText(n, "file")} to their codes?`,
    words:
      "Each file on disk is renamed to its code, so that the folders do not show what they hold. The original names stay in the catalogue and can be restored here at any time.",
    confirm: (n: number) => `Rename ${countText(n, "file")}`,
  },
} as const;

type WholeLibraryRename = keyof typeof WHOLE_LIBRARY;

async function renameWholeLibrary(kind: WholeLibraryRename): Promise<string> {
  if (kind === "chiffre") {
    const r = await api.post<{ renamed: number; skipped: number }>("/api/chiffre-all");
    return `${countText(r.renamed, "file")} renamed to their codes, ${r.skipped} already named by their code.`;
  }
  const outcome = (await api.post<DechiffreOutcome[]>("/api/media/batch-dechiffre", { media_ids: [], all: true })) ?? [];
  const failed = outcome.filter((o) => o.error);
  const done = `${countText(outcome.length - failed.length, "file")} carry their original names.`;
  if (!failed.length) return done;
  const reasons = failed.slice(0, 5).map((o) => `#${o.id}: ${o.error}`);
  throw new Error(`${done} ${countText(failed.length, "file")} could not be renamed (${reasons.join("; ")}${failed.length > 5 ? "; …" : ""}).`);
}

function ChiffreTools() {
  const action = useAction<string>();
  const library = useApi<MediaPage>("/api/media?limit=1");
  const [asking, setAsking] = useState<WholeLibraryRename | null>(null);
  const count = library.data?.total_count ?? 0;
  const ask = asking ? WHOLE_LIBRARY[asking] : null;
  return (
    <section id="original-names" aria-labelledby="original-names-title">
      <h2 id="original-names-title">Original names and codes</h2>
      <p>
        The import renames every file on disk to a short code; its original name stays in the catalogue. Here the whole library gets its
        original names back, or its codes again. One item at a time: the Chiffre and Dechiffre buttons on its page.
      </p>
      <div className="toolbar">
        <button type="button" disabled={action.busy || !count} onClick={() => setAsking("restore")}>
          <Icon icon={LockOpen} /> Restore all original names…
        </button>
        <button type="button" disabled={action.busy || !count} onClick={() => setAsking("chiffre")}>
          <Icon icon={Lock} /> Rename all to their codes…
        </button>
      </div>
      <p className="meta">The mapping from each code to the original name, as a file to keep apart from the media.</p>
      <div className="toolbar">
        <button type="button" onClick={() => action.run(async () => `Saved ${await download("GET", "/api/chiffre-mapping", "chiffre-mapping.json")}.`)}>
          <Icon icon={Download} /> Mapping as JSON
        </button>
        <button type="button" onClick={() => action.run(async () => `Saved ${await download("GET", "/api/chiffre-mapping?format=csv", "chiffre-mapping.csv")}.`)}>
          <Icon icon={Download} /> Mapping as CSV
        </button>
      </div>
      {action.busy && <p className="meta">Renaming…</p>}
      {action.value && !action.busy && (
        <p className="meta" role="status" data-testid="rename-outcome">
          {action.value}
        </p>
      )}
      <Failure text={action.error} />
      {asking && ask && (
        <ConfirmDialog
          title={ask.title(count)}
          confirmText={ask.confirm(count)}
          onCancel={() => setAsking(null)}
          onConfirm={() => {
            setAsking(null);
            void action.run(async () => {
              const text = await renameWholeLibrary(asking);
              announceChange();
              return text;
            });
          }}
        >
          <p>{ask.words}</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

function SidecarImport() {
  const action = useAction<{ imported: number; skipped: number; failed: number }>();
  return (
    <section>
      <h2>XMP sidecars</h2>
      <button type="button" disabled={action.busy} onClick={() => action.run(() => api.post("/api/media/batch-xmp-import"))}>
        Import every sidecar
      </button>
      {action.value && (
        <p className="meta">
          {action.value.imported} imported, {action.value.skipped} without a sidecar, {action.value.failed} unreadable.
        </p>
      )}
      <Failure text={action.error} />
    </section>
  );
}
