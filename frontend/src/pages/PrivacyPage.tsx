import { FormEvent, useEffect, useRef, useState } from "react";
import { useLocation } from "react-router-dom";
import { CircleAlert, CircleCheck, CircleX, Download, ShieldCheck, Snowflake, Trash2 } from "lucide-react";
import { api } from "../lib/api";
import { consentAnchor, CONSENT_PURPOSES } from "../lib/consent";
import { download } from "../lib/download";
import { formatDate } from "../lib/format";
import type { Person } from "../lib/types";
import { useApi } from "../lib/useApi";
import { Icon } from "../components/Icon";
import { InlineError } from "../components/Notices";
import { useBusy } from "../lib/useAction";

interface ConsentRow {
  id: number;
  consent_type: string;
  granted: boolean;
  granted_at: string | null;
  revoked_at: string | null;
  timestamp: string;
}

interface AuditEntry {
  id: number;
  action: string;
  object_type: string;
  object_id: number | null;
  details: string | null;
  timestamp: string;
}

interface Reminder {
  key: string;
  label: string;
  interval_days: number;
  last_run?: string;
  overdue_days: number;
  severity: string;
}

interface Matrix {
  version: string;
  review_date: string;
  total: number;
  categories: { name: string; total: number; green: number; yellow: number; yellow_intentional: number; red: number; na: number }[] | null;
  entries: { norm: string; title: string; status: string; doku: string; evidence?: string; category: string }[] | null;
}

const CONSENT_DAYS = 365;
const AUDIT_PAGE = 25;

function useRun() {
  const [text, setText] = useState("");
  const task = useBusy();
  const run = (label: string, work: () => Promise<string>) => task.run(async () => setText(await work()), label);
  return { text, error: task.error, run };
}

function Outcome({ text, error }: { text: string; error: string }) {
  return (
    <>
      {text && !error && (
        <p className="meta" role="status">
          {text}
        </p>
      )}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

// The current grant of a purpose: the newest open grant row, with the day it
// runs out (grants close a year after they were given).
export function currentGrant(rows: ConsentRow[], type: string): { granted: boolean; since?: string; expires?: string } {
  const open = rows.filter((r) => r.consent_type === type && r.granted && !r.revoked_at);
  if (!open.length) return { granted: false };
  const newest = open.map((r) => r.granted_at ?? r.timestamp).sort().pop()!;
  const expires = new Date(new Date(newest).getTime() + CONSENT_DAYS * 86400000).toISOString();
  return { granted: true, since: newest, expires };
}

// Most actions of this page leave an entry in the audit log; each tells the
// page, and the log below loads again.
type Audited = () => void;

export function PrivacyPage() {
  const [auditVersion, setAuditVersion] = useState(0);
  const audited = () => setAuditVersion((v) => v + 1);
  return (
    <section className="page maintenance">
      <h1>Privacy</h1>
      <Consent onAudited={audited} />
      <Freeze onAudited={audited} />
      <PersonsData onAudited={audited} />
      <Audit version={auditVersion} />
      <Reminders />
      <Compliance />
      <Incident onAudited={audited} />
      <NetworkLog />
      <EncryptionPassword onAudited={audited} />
    </section>
  );
}

function Consent({ onAudited }: { onAudited: Audited }) {
  const rows = useApi<ConsentRow[]>("/api/consent");
  const action = useRun();
  const target = useConsentTarget(rows.data !== null);
  const change = (type: string, grant: boolean) =>
    action.run(grant ? "Grant" : "Revoke", async () => {
      try {
        if (grant) await api.post("/api/consent", { consent_type: type });
        else await api.del(`/api/consent/${type}`);
      } finally {
        rows.reload();
        onAudited();
      }
      return grant ? `Consent to ${type} given.` : `Consent to ${type} revoked.`;
    });
  return (
    <section aria-label="Consent">
      <h2>Consent</h2>
      <InlineError error={rows.error} />
      <table className="plain-table">
        <tbody>
          {CONSENT_PURPOSES.map(({ type, label }) => {
            const state = currentGrant(rows.data ?? [], type);
            return (
              <tr
                key={type}
                id={consentAnchor(type)}
                className={target === consentAnchor(type) ? "consent-target" : undefined}
                data-testid="consent"
                data-type={type}
                data-granted={state.granted}
              >
                <td>{label}</td>
                <td className="meta">
                  {state.granted ? `given ${formatDate(state.since)}, runs out ${formatDate(state.expires)}` : "not given"}
                </td>
                <td>
                  {state.granted ? (
                    <button type="button" onClick={() => change(type, false)}>
                      Revoke
                    </button>
                  ) : (
                    <button type="button" onClick={() => change(type, true)}>
                      Grant
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <Outcome text={action.text} error={action.error} />
    </section>
  );
}

// The consent row that the address names (a refusal elsewhere links to it):
// its switch gets the focus once the rows are shown.
function useConsentTarget(ready: boolean): string {
  const target = useLocation().hash.replace(/^#/, "");
  const focused = useRef("");
  useEffect(() => {
    if (!ready || !target || focused.current === target) return;
    const row = document.getElementById(target);
    if (!row) return;
    focused.current = target;
    row.scrollIntoView({ block: "center" });
    row.querySelector<HTMLButtonElement>("button")?.focus({ preventScroll: true });
  }, [ready, target]);
  return target;
}

function Freeze({ onAudited }: { onAudited: Audited }) {
  const state = useApi<{ frozen: boolean }>("/api/freeze");
  const action = useRun();
  const frozen = state.data?.frozen ?? false;
  return (
    <section aria-label="Processing freeze">
      <h2>
        <Icon icon={Snowflake} /> Processing freeze
      </h2>
      <p className="meta">While frozen, the AI batch runs over the library refuse to start.</p>
      <InlineError error={state.error} />
      <p data-testid="freeze-state">{frozen ? "Processing is frozen." : "Processing is allowed."}</p>
      <button
        type="button"
        onClick={() =>
          action.run("Freeze", async () => {
            if (frozen) await api.del("/api/freeze");
            else await api.post("/api/freeze");
            state.reload();
            onAudited();
            return frozen ? "The freeze is lifted." : "Processing is frozen.";
          })
        }
      >
        {frozen ? "Lift the freeze" : "Freeze processing"}
      </button>
      <Outcome text={action.text} error={action.error} />
    </section>
  );
}

interface PersonExport {
  person: { name: string };
  media_links?: unknown[] | null;
  groups?: unknown[] | null;
  milestones?: unknown[] | null;
  suggestions?: unknown[] | null;
  media_count?: number;
}

function PersonsData({ onAudited }: { onAudited: Audited }) {
  const persons = useApi<Person[]>("/api/persons");
  const [chosen, setChosen] = useState("");
  const [erasing, setErasing] = useState<{ person: Person; summary: string } | null>(null);
  const action = useRun();
  const person = (persons.data ?? []).find((p) => String(p.id) === chosen);

  async function askErase(p: Person) {
    await action.run("Erase", async () => {
      const data = await api.get<PersonExport>(`/api/persons/${p.id}/export`);
      const n = (list?: unknown[] | null) => list?.length ?? 0;
      setErasing({
        person: p,
        summary: `the person "${p.name}" with their tag, ${n(data.media_links)} media link(s), ${n(data.groups)} group membership(s), ${n(
          data.milestones,
        )} milestone(s), ${n(data.suggestions)} face suggestion(s), custom values, portraits and the face reference folder`,
      });
      return "";
    });
  }

  return (
    <section aria-label="Personal data">
      <h2>A person's data</h2>
      <InlineError error={persons.error} />
      <div className="toolbar">
        <select aria-label="Person" value={chosen} onChange={(e) => setChosen(e.target.value)}>
          <option value="">choose a person…</option>
          {(persons.data ?? []).map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
        <button type="button" disabled={!person} onClick={() => action.run("Export", async () => `Saved ${await download("GET", `/api/persons/${chosen}/export`, `person_${chosen}.json`)}.`)}>
          <Icon icon={Download} /> Export as JSON
        </button>
        <button type="button" disabled={!person} onClick={() => action.run("Export", async () => `Saved ${await download("GET", `/api/persons/${chosen}/export?format=pdf`, `person_${chosen}.pdf`)}.`)}>
          <Icon icon={Download} /> Export as PDF
        </button>
        <button type="button" className="danger" disabled={!person} onClick={() => person && askErase(person)}>
          <Icon icon={Trash2} /> Erase all data…
        </button>
      </div>
      <Outcome text={action.text} error={action.error} />
      {erasing && (
        <div className="dialog-backdrop">
          <div className="dialog" role="alertdialog" aria-label="Erase a person's data">
            <h2>Erase {erasing.person.name}?</h2>
            <p>This deletes, for good: {erasing.summary}. The media files themselves stay.</p>
            <div className="dialog-buttons">
              <button type="button" onClick={() => setErasing(null)}>
                Cancel
              </button>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  const p = erasing.person;
                  setErasing(null);
                  action.run("Erase", async () => {
                    const r = await api.del<{ person: string; folders_left?: string[] }>(
                      `/api/persons/${p.id}/all-data`,
                    );
                    setChosen("");
                    persons.reload();
                    onAudited();
                    // A face folder outside Mavlet's own stays on disk: say where.
                    if (r.folders_left?.length) {
                      return `The data of ${r.person} was erased, but these folders of pictures stay on disk: ${r.folders_left.join(", ")}`;
                    }
                    return `All data of ${r.person} was erased.`;
                  });
                }}
              >
                Erase everything
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}

function Audit({ version }: { version: number }) {
  const [offset, setOffset] = useState(0);
  const page = useApi<{ entries: AuditEntry[]; total: number }>(`/api/audit-log?limit=${AUDIT_PAGE}&offset=${offset}`);
  const shownVersion = useRef(version);
  useEffect(() => {
    if (shownVersion.current === version) return;
    shownVersion.current = version;
    page.reload();
  }, [version, page.reload]);
  const verify = useRun();
  const redact = useRun();
  const [bulkAction, setBulkAction] = useState("");
  const total = page.data?.total ?? 0;
  return (
    <section aria-label="Audit log">
      <h2>
        <Icon icon={ShieldCheck} /> Audit log
      </h2>
      <div className="toolbar">
        <button
          type="button"
          onClick={() =>
            verify.run("Verify", async () => {
              const r = await api.get<{ verified: boolean; total_rows: number; checked_rows: number; first_break?: number; errors?: string[] }>("/api/audit/verify");
              if (!r.verified)
                throw new Error(`the chain breaks at entry ${r.first_break ?? "?"}${r.errors?.length ? `: ${r.errors.slice(0, 3).join("; ")}` : ""}`);
              return `verified: ${r.checked_rows} of ${r.total_rows} entries are chained correctly.`;
            })
          }
        >
          Verify the chain
        </button>
        <input aria-label="Action to redact" placeholder="action, e.g. feedback_stored" value={bulkAction} onChange={(e) => setBulkAction(e.target.value)} />
        <button
          type="button"
          disabled={!bulkAction.trim()}
          onClick={() =>
            redact.run("Redact", async () => {
              const r = await api.post<{ count: number; eligible: number }>(`/api/audit/redact-bulk?action=${encodeURIComponent(bulkAction.trim())}`);
              page.reload();
              return `${r.count} of ${r.eligible} entries redacted; rows and chain are kept.`;
            })
          }
        >
          Redact all of this action
        </button>
      </div>
      <div data-testid="audit-verify">
        <Outcome text={verify.text} error={verify.error} />
      </div>
      <Outcome text={redact.text} error={redact.error} />
      <InlineError error={page.error} />
      <table className="plain-table" aria-label="Audit entries">
        <thead>
          <tr>
            <th>No.</th>
            <th>When</th>
            <th>Action</th>
            <th>Concerns</th>
            <th>Details</th>
            <th>
              <span className="sr-only">Redact</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {(page.data?.entries ?? []).map((e) => (
            <tr key={e.id}>
              <td className="meta">{e.id}</td>
              <td className="meta">{formatDate(e.timestamp)}</td>
              <td>{e.action}</td>
              <td className="meta">
                {e.object_type}
                {e.object_id !== null ? ` ${e.object_id}` : ""}
              </td>
              <td className="break">{e.details}</td>
              <td>
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    redact.run("Redact", async () => {
                      await api.post(`/api/audit/${e.id}/redact`);
                      page.reload();
                      return `Entry ${e.id} redacted.`;
                    })
                  }
                >
                  redact
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <nav className="pager" aria-label="Audit pages">
        <button type="button" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - AUDIT_PAGE))}>
          Newer
        </button>
        <span className="meta">
          {total ? `${offset + 1}–${Math.min(offset + AUDIT_PAGE, total)} of ${total}` : "no entries"}
        </span>
        <button type="button" disabled={offset + AUDIT_PAGE >= total} onClick={() => setOffset(offset + AUDIT_PAGE)}>
          Older
        </button>
      </nav>
    </section>
  );
}

function Reminders() {
  const list = useApi<Reminder[]>("/api/reminders");
  const action = useRun();
  return (
    <section aria-label="Reminders">
      <h2>Review reminders</h2>
      <InlineError error={list.error} />
      <ul className="health-list">
        {(list.data ?? []).map((r) => (
          <li key={r.key} className={`health health-${r.severity === "info" ? "ok" : r.severity === "warning" ? "warning" : "error"}`}>
            <Icon
              icon={r.severity === "info" ? CircleCheck : r.severity === "warning" ? CircleAlert : CircleX}
              label={r.severity === "info" ? "Up to date" : r.severity === "warning" ? "Due" : "Overdue"}
              size={18}
            />
            <strong>{r.label}</strong>
            <span className="meta">
              every {r.interval_days} days · {r.last_run ? `last ${formatDate(r.last_run)}` : "never done"}
              {r.overdue_days > 0 ? ` · ${r.overdue_days} days overdue` : ""}
            </span>
            <button
              type="button"
              onClick={() =>
                action.run("Acknowledge", async () => {
                  await api.post("/api/reminders/ack", { key: r.key });
                  list.reload();
                  return `${r.label}: marked as done.`;
                })
              }
            >
              Done
            </button>
          </li>
        ))}
      </ul>
      <Outcome text={action.text} error={action.error} />
    </section>
  );
}

function Compliance() {
  const matrix = useApi<Matrix>("/api/compliance/matrix");
  const [open, setOpen] = useState(false);
  const m = matrix.data;
  return (
    <section aria-label="Compliance">
      <h2>Compliance matrix</h2>
      <InlineError error={matrix.error} />
      {m && (
        <>
          <p className="meta">
            Version {m.version}, reviewed {m.review_date}, {m.total} norms.
          </p>
          <table className="plain-table">
            <thead>
              <tr>
                <th>Area</th>
                <th>Met</th>
                <th>Partly</th>
                <th>Left out on purpose</th>
                <th>Open</th>
                <th>Not applicable</th>
              </tr>
            </thead>
            <tbody>
              {(m.categories ?? []).map((c) => (
                <tr key={c.name}>
                  <td>{c.name}</td>
                  <td>{c.green}</td>
                  <td>{c.yellow}</td>
                  <td>{c.yellow_intentional}</td>
                  <td>{c.red}</td>
                  <td>{c.na}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <button type="button" className="link-button" onClick={() => setOpen(!open)}>
            {open ? "Hide the norms" : "Show every norm"}
          </button>
          {open && (
            <table className="plain-table">
              <tbody>
                {(m.entries ?? []).map((e, i) => (
                  <tr key={i}>
                    <td>{e.norm}</td>
                    <td>{e.title}</td>
                    <td>{e.status}</td>
                    <td className="meta">{e.category}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </section>
  );
}

function Incident({ onAudited }: { onAudited: Audited }) {
  const [form, setForm] = useState({ feature: "", severity: "P2", description: "", expected: "", actual: "", contact: "" });
  const action = useRun();
  function submit(event: FormEvent) {
    event.preventDefault();
    action.run("Report", async () => {
      const r = await api.post<{ status: string; warning?: string; urgent?: boolean; contact_email?: string; sla?: string }>("/api/ai/incident", form);
      setForm({ ...form, description: "", expected: "", actual: "" });
      onAudited();
      if (r.status === "partial") return `Recorded in the audit log, but ${r.warning}.`;
      return r.urgent ? `Received as urgent. Contact: ${r.contact_email}; ${r.sla}.` : "The report was received.";
    });
  }
  return (
    <section aria-label="AI incident">
      <h2>Report an AI incident</h2>
      <form className="feedback-form" onSubmit={submit}>
        <label>
          Feature
          <input required value={form.feature} onChange={(e) => setForm({ ...form, feature: e.target.value })} placeholder="e.g. face recognition" />
        </label>
        <label>
          Severity
          <select value={form.severity} onChange={(e) => setForm({ ...form, severity: e.target.value })}>
            <option value="P0">P0: harm done</option>
            <option value="P1">P1: serious</option>
            <option value="P2">P2: wrong result</option>
            <option value="P3">P3: minor</option>
          </select>
        </label>
        <label>
          What happened
          <textarea required value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
        </label>
        <label>
          Expected
          <input value={form.expected} onChange={(e) => setForm({ ...form, expected: e.target.value })} />
        </label>
        <label>
          Actual
          <input value={form.actual} onChange={(e) => setForm({ ...form, actual: e.target.value })} />
        </label>
        <label>
          Contact (optional)
          <input value={form.contact} onChange={(e) => setForm({ ...form, contact: e.target.value })} />
        </label>
        <button type="submit">Send the report</button>
      </form>
      <Outcome text={action.text} error={action.error} />
    </section>
  );
}

function NetworkLog() {
  const log = useApi<{ entries: { timestamp: string; method: string; url: string; host: string; purpose: string; status_code: number }[] | null; info: string }>(
    "/api/network-log",
  );
  return (
    <section aria-label="Network log">
      <h2>
        Outgoing requests{" "}
        <button type="button" className="link-button" onClick={log.reload}>
          refresh
        </button>
      </h2>
      <InlineError error={log.error} />
      {log.data && <p className="meta">{log.data.info}</p>}
      {log.data && !(log.data.entries ?? []).length && <p className="meta">No outgoing request since the start.</p>}
      <table className="plain-table" aria-label="Outgoing requests">
        <tbody>
          {(log.data?.entries ?? []).map((e, i) => (
            <tr key={i}>
              <td className="meta">{formatDate(e.timestamp)}</td>
              <td>{e.purpose}</td>
              <td>{e.method}</td>
              <td className="break">{e.url}</td>
              <td>{e.status_code || "no answer"}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

function EncryptionPassword({ onAudited }: { onAudited: Audited }) {
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const action = useRun();
  function submit(event: FormEvent) {
    event.preventDefault();
    if (password !== again) return action.run("Password", async () => Promise.reject(new Error("the two entries differ")));
    action.run("Password", async () => {
      await api.post("/api/encryption/change-password", { new_password: password });
      setPassword("");
      setAgain("");
      onAudited();
      return password ? "The new password seals the stored search vectors." : "The stored search vectors are sealed with the automatic key again.";
    });
  }
  return (
    <section aria-label="Encryption password">
      <h2>Encryption password</h2>
      <p className="meta">The stored search vectors of the media (image and text search) are sealed with a key from this password; changing it seals them again. Leave both fields empty to go back to the automatic key of this computer.</p>
      <form className="feedback-form" onSubmit={submit}>
        <label>
          New password
          <input type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <label>
          Once more
          <input type="password" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
        </label>
        <button type="submit">
          Change the password
        </button>
      </form>
      <Outcome text={action.text} error={action.error} />
    </section>
  );
}
