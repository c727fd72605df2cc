// The browser session: the access token from the address is traded for a
// cookie, heartbeats keep the server alive, and the last tab that closes
// tells the server so it can shut down.

import { ApiError, describeFailure } from "./api";

export const HEARTBEAT_SECONDS = 15;

// Takes "?token=..." out of the address: the cookie carries it from now on and
// the address no longer shows it (history, bookmarks, screenshots).
export function tokenFromLocation(href: string): { token: string | null; cleaned: string } {
  const url = new URL(href);
  const token = url.searchParams.get("token");
  url.searchParams.delete("token");
  const query = url.searchParams.toString();
  return { token, cleaned: url.pathname + (query ? "?" + query : "") + url.hash };
}

export async function exchangeToken(): Promise<void> {
  const { token, cleaned } = tokenFromLocation(window.location.href);
  if (!token) return;
  const reply = await fetch(`/api/auth?token=${encodeURIComponent(token)}`, { credentials: "same-origin" });
  window.history.replaceState(window.history.state, "", cleaned);
  if (!reply.ok) throw new ApiError(reply.status, describeFailure(reply.status, await reply.text()), "/api/auth");
}

function sendHeartbeat(): void {
  fetch("/api/heartbeat", { method: "POST", credentials: "same-origin", keepalive: true }).catch(() => {
    // a missed heartbeat is repeated at the next tick
  });
}

// Tabs of this origin tell each other that they are alive; a closing tab that
// knows of another live tab leaves the server running, and every tab answers
// a closing notice with an immediate heartbeat, which cancels the server's
// pending shutdown.
export function startSession(intervalSeconds = HEARTBEAT_SECONDS): () => void {
  const tabId = Math.random().toString(36).slice(2);
  const others = new Map<string, number>();
  const channel = typeof BroadcastChannel !== "undefined" ? new BroadcastChannel("mavlet-tabs") : null;
  const staleAfter = intervalSeconds * 2500;

  const announce = () => channel?.postMessage({ kind: "alive", id: tabId });
  channel?.addEventListener("message", (event: MessageEvent) => {
    const data = event.data as { kind?: string; id?: string };
    if (!data?.id || data.id === tabId) return;
    if (data.kind === "alive") others.set(data.id, Date.now());
    if (data.kind === "hello") {
      others.set(data.id, Date.now());
      announce();
    }
    if (data.kind === "bye") {
      others.delete(data.id);
      sendHeartbeat();
    }
  });
  channel?.postMessage({ kind: "hello", id: tabId });

  sendHeartbeat();
  const timer = window.setInterval(() => {
    sendHeartbeat();
    announce();
  }, intervalSeconds * 1000);

  const onPageHide = (event: PageTransitionEvent) => {
    if (event.persisted) return; // kept in the back-forward cache: not closed
    channel?.postMessage({ kind: "bye", id: tabId });
    const now = Date.now();
    const liveOthers = [...others.values()].some((seen) => now - seen < staleAfter);
    if (!liveOthers) navigator.sendBeacon("/api/disconnect");
  };
  window.addEventListener("pagehide", onPageHide);
  return () => {
    window.clearInterval(timer);
    window.removeEventListener("pagehide", onPageHide);
    channel?.close();
  };
}
