import { FormEvent, useState } from "react";
import { api, errorText } from "../lib/api";
import type { AuthStatus } from "../lib/types";

// Asks for the local password (and the second factor when one is active)
// before the library is shown.
export function LockScreen({ status, onUnlock }: { status: AuthStatus; onUnlock: () => void }) {
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [needCode, setNeedCode] = useState(false);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setBusy(true);
    setMessage("");
    try {
      if (!needCode) {
        const reply = await api.post<{ valid: boolean }>("/api/auth/login", { password });
        if (!reply.valid) {
          setMessage("Wrong password.");
          return;
        }
        if (status.totp_enabled) {
          setNeedCode(true);
          return;
        }
        onUnlock();
        return;
      }
      const reply = await api.post<{ valid: boolean; error?: string }>("/api/auth/2fa/verify", { code });
      if (reply.valid) onUnlock();
      else setMessage(reply.error ? `Code not accepted: ${reply.error}.` : "Wrong code.");
    } catch (err) {
      setMessage(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <main className="lock-screen">
      <form className="lock-box" onSubmit={submit} aria-label="Unlock">
        <h1>Mavlet is locked</h1>
        {status.username && <p className="meta">User {status.username}</p>}
        {!needCode ? (
          <label>
            Password
            <input
              type="password"
              name="password"
              autoFocus
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
        ) : (
          <label>
            Code from your authenticator app
            <input
              name="code"
              inputMode="numeric"
              autoFocus
              autoComplete="one-time-code"
              value={code}
              onChange={(e) => setCode(e.target.value)}
            />
          </label>
        )}
        <button type="submit" disabled={busy}>
          Unlock
        </button>
        {message && (
          <p className="inline-error" role="alert">
            {message}
          </p>
        )}
      </form>
    </main>
  );
}
