import { FormEvent, useState } from "react";
import { api, errorText } from "../lib/api";
import { formatSize } from "../lib/format";
import type { AuthStatus, MediaPath } from "../lib/types";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "../components/Notices";
import { registerSecurityKey, securityKeyUnavailableReason } from "../lib/webauthn";
import { AddFolderForm } from "../components/FolderPicker";
import { fullScan } from "../lib/libraryScan";
import { QrCode } from "../components/QrCode";

export function SettingsPage() {
  return (
    <section className="page settings">
      <h1>Settings</h1>
      <MediaRoots />
      <Security />
      <GenericSettings />
    </section>
  );
}

function MediaRoots() {
  const roots = useApi<MediaPath[]>("/api/media-paths");
  const config = useApi<{ media_paths: string[] | null }>("/api/config");
  const { showError, showInfo } = useNotices();

  async function add(folder: string): Promise<boolean> {
    try {
      await api.post("/api/media-paths", { path: folder });
      roots.reload();
      config.reload();
      showInfo("Folder added. Its media are being imported; the header shows the scan.");
      void fullScan().catch((err: unknown) => showError(err, "Scan"));
      return true;
    } catch (err) {
      showError(err, "Add folder");
      return false;
    }
  }

  return (
    <section aria-label="Media folders">
      <h2>Media folders</h2>
      <InlineError error={roots.error} />
      <ul className="plain-list">
        {(roots.data ?? []).map((r) => (
          <li key={r.id}>
            <code>{r.path}</code> <span className="meta">{r.media_count} media · {formatSize(r.total_size)}</span>
            <button
              type="button"
              className="link-button"
              onClick={() =>
                window.confirm(`Stop using ${r.path}?`) &&
                api.del(`/api/media-paths/${r.id}`).then(roots.reload, (err) => showError(err, "Remove folder"))
              }
            >
              remove
            </button>
          </li>
        ))}
      </ul>
      <InlineError error={config.error} />
      {(config.data?.media_paths ?? []).length > 0 && (
        <p className="meta">
          Folders in the configuration file:{" "}
          {(config.data?.media_paths ?? []).map((p) => (
            <code key={p}>{p} </code>
          ))}
        </p>
      )}
      <AddFolderForm onAdd={add} />
    </section>
  );
}

function Security() {
  const status = useApi<AuthStatus>("/api/auth/status");
  const requireLogin = useApi<{ key: string; value: string }>("/api/settings/require_login_on_start");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [token, setToken] = useState("");
  const [totp, setTotp] = useState<{ secret: string; uri: string } | null>(null);
  const [code, setCode] = useState("");
  const [message, setMessage] = useState("");
  const { showError, showInfo } = useNotices();

  async function run<T>(label: string, call: () => Promise<T>, after?: (v: T) => void) {
    try {
      const value = await call();
      after?.(value);
      status.reload();
      requireLogin.reload();
    } catch (err) {
      showError(err, label);
    }
  }

  function setPasswordSubmit(event: FormEvent) {
    event.preventDefault();
    run("Password", () => api.post("/api/auth/set-password", { username, password }), () => {
      setPassword("");
      showInfo("Password saved.");
    });
  }

  const accessUrl = token ? `${window.location.origin}/?token=${token}` : "";
  const s = status.data;
  return (
    <section aria-label="Security">
      <h2>Security</h2>
      <InlineError error={status.error} />
      <form className="inline-form" onSubmit={setPasswordSubmit} aria-label="Password">
        <input aria-label="User name" placeholder="User name" value={username} onChange={(e) => setUsername(e.target.value)} autoComplete="username" />
        <input
          aria-label="New password"
          type="password"
          placeholder={s?.has_password ? "New password" : "Password"}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          autoComplete="new-password"
        />
        <button type="submit" disabled={!password}>
          {s?.has_password ? "Change password" : "Set password"}
        </button>
      </form>
      <label className="check">
        <input
          type="checkbox"
          checked={requireLogin.data?.value === "true"}
          disabled={!s?.has_password}
          onChange={(e) =>
            run("Lock at start", () => api.post("/api/settings", { key: "require_login_on_start", value: e.target.checked ? "true" : "false" }))
          }
        />
        Ask for the password when the web UI starts
      </label>

      <h3>Second factor</h3>
      {s?.totp_enabled ? (
        <div className="inline-form">
          <span>Authenticator app is active.</span>
          <input aria-label="Code" placeholder="Code" value={code} onChange={(e) => setCode(e.target.value)} />
          <button
            type="button"
            onClick={() =>
              run("Second factor", () => api.post<{ status?: string; error?: string }>("/api/auth/2fa/disable", { code }), (r) =>
                setMessage(r.error ? `Not disabled: ${r.error}.` : "Authenticator app disabled."),
              )
            }
          >
            Disable
          </button>
        </div>
      ) : totp ? (
        <div>
          <div className="totp-setup">
            <QrCode value={totp.uri} label="QR code of the authenticator key" />
            <div>
              <p>
                Scan the code with your authenticator app, or type this key into it: <code data-testid="totp-secret">{totp.secret}</code>
              </p>
              <p className="meta break">{totp.uri}</p>
            </div>
          </div>
          <div className="inline-form">
            <input aria-label="Code" placeholder="Code from the app" value={code} onChange={(e) => setCode(e.target.value)} />
            <button
              type="button"
              onClick={() =>
                run("Second factor", () => api.post<{ valid: boolean; error?: string }>("/api/auth/2fa/confirm", { code }), (r) => {
                  setMessage(r.valid ? "Authenticator app enabled." : `Not enabled: ${r.error ?? "wrong code"}.`);
                  if (r.valid) setTotp(null);
                })
              }
            >
              Confirm
            </button>
          </div>
        </div>
      ) : (
        <button type="button" onClick={() => run("Second factor", () => api.post<{ secret: string; uri: string }>("/api/auth/2fa/setup"), setTotp)}>
          Set up an authenticator app
        </button>
      )}
      <SecurityKey registered={!!s?.webauthn_enabled} onChange={status.reload} />
      {message && <p className="meta">{message}</p>}

      <h3>Access token</h3>
      <div className="inline-form">
        <button type="button" onClick={() => run("Token", () => api.get<{ token: string }>("/api/auth/token"), (r) => setToken(r.token))}>
          Show access address
        </button>
        <button
          type="button"
          onClick={() =>
            window.confirm("Every other browser and API client will need the new address. Continue?") &&
            run("Token", () => api.post<{ token: string }>("/api/auth/rotate-token"), (r) => {
              setToken(r.token);
              showInfo("New token made; this tab keeps working.");
            })
          }
        >
          Make a new token
        </button>
      </div>
      {accessUrl && <p className="break"><code>{accessUrl}</code></p>}
    </section>
  );
}

// Registers the browser's platform authenticator or a security key as the
// second factor of the lock screen, or removes it.
function SecurityKey({ registered, onChange }: { registered: boolean; onChange: () => void }) {
  const [busy, setBusy] = useState(false);
  const { showError, showInfo } = useNotices();
  const unavailable = securityKeyUnavailableReason();

  async function run(call: () => Promise<unknown>, done: string) {
    setBusy(true);
    try {
      await call();
      showInfo(done);
    } catch (err) {
      showError(err, "Security key");
    } finally {
      setBusy(false);
      onChange();
    }
  }

  return (
    <div className="inline-form" aria-label="Security key" role="group">
      <span data-testid="security-key-state">{registered ? "A security key is registered." : "No security key is registered."}</span>
      <button type="button" disabled={busy || !!unavailable} onClick={() => run(registerSecurityKey, "Security key registered.")}>
        {registered ? "Replace the security key" : "Register a security key"}
      </button>
      {registered && (
        <button type="button" disabled={busy} onClick={() => run(() => api.post("/api/auth/webauthn/disable"), "Security key removed.")}>
          Remove it
        </button>
      )}
      {unavailable && <span className="meta">{unavailable}</span>}
    </div>
  );
}

function GenericSettings() {
  const settings = useApi<Record<string, string>>("/api/settings");
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");
  const [error, setError] = useState("");

  async function save(k: string, v: string) {
    try {
      await api.post("/api/settings", { key: k, value: v });
      setError("");
      settings.reload();
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <section aria-label="All settings">
      <h2>All settings</h2>
      <InlineError error={settings.error} />
      <table className="settings-table">
        <tbody>
          {Object.entries(settings.data ?? {}).map(([k, v]) => (
            <SettingRow key={k} name={k} value={v} onSave={save} />
          ))}
        </tbody>
      </table>
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (key) save(key, value).then(() => (setKey(""), setValue("")));
        }}
      >
        <input aria-label="Setting name" placeholder="name" value={key} onChange={(e) => setKey(e.target.value)} />
        <input aria-label="Setting value" placeholder="value" value={value} onChange={(e) => setValue(e.target.value)} />
        <button type="submit">Save</button>
      </form>
      {error && <p className="inline-error" role="alert">{error}</p>}
    </section>
  );
}

function SettingRow({ name, value, onSave }: { name: string; value: string; onSave: (k: string, v: string) => void }) {
  const [draft, setDraft] = useState(value);
  return (
    <tr>
      <th>{name}</th>
      <td>
        <input aria-label={name} value={draft} onChange={(e) => setDraft(e.target.value)} />
      </td>
      <td>
        <button type="button" disabled={draft === value} onClick={() => onSave(name, draft)}>
          Save
        </button>
      </td>
    </tr>
  );
}
