import { FormEvent, useState } from "react";
import { api } from "../lib/api";
import type { AuthStatus } from "../lib/types";
import { securityKeyUnavailableReason, verifySecurityKey } from "../lib/webauthn";
import { useBusy } from "../lib/useAction";

// Asks for the local password, then for a second factor when one is active:
// a code from the authenticator app or the registered security key (either
// one unlocks when both are set up).
export function LockScreen({ status, onUnlock }: { status: AuthStatus; onUnlock: () => void }) {
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [step, setStep] = useState<"password" | "second-factor">("password");
  const { busy, error: message, setError: setMessage, run: attempt } = useBusy();
  const hasSecondFactor = status.totp_enabled || status.webauthn_enabled;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    attempt(async () => {
      if (step === "password") {
        const reply = await api.post<{ valid: boolean }>("/api/auth/login", { password });
        if (!reply.valid) setMessage("Wrong password.");
        else if (hasSecondFactor) setStep("second-factor");
        else onUnlock();
        return;
      }
      const reply = await api.post<{ valid: boolean; error?: string }>("/api/auth/2fa/verify", { code });
      if (reply.valid) onUnlock();
      else setMessage(reply.error ? `Code not accepted: ${reply.error}.` : "Wrong code.");
    });
  };

  const useSecurityKey = () =>
    attempt(async () => {
      if (await verifySecurityKey()) onUnlock();
      else setMessage("The security key was not accepted.");
    });

  const keyProblem = status.webauthn_enabled ? securityKeyUnavailableReason() : "";
  return (
    <main className="lock-screen">
      <form className="lock-box" onSubmit={submit} aria-label="Unlock">
        <h1>Mavlet is locked</h1>
        {status.username && <p className="meta">User {status.username}</p>}
        {step === "password" && (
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
        )}
        {step === "second-factor" && status.totp_enabled && (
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
        {(step === "password" || status.totp_enabled) && (
          <button type="submit" disabled={busy}>
            Unlock
          </button>
        )}
        {step === "second-factor" && status.webauthn_enabled && (
          <>
            {status.totp_enabled && <p className="meta">or</p>}
            <button type="button" onClick={useSecurityKey} disabled={busy || !!keyProblem} autoFocus={!status.totp_enabled}>
              Use security key
            </button>
            {keyProblem && <p className="meta">{keyProblem}</p>}
          </>
        )}
        {message && (
          <p className="inline-error" role="alert">
            {message}
          </p>
        )}
      </form>
    </main>
  );
}
