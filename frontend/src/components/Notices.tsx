import { createContext, ReactNode, useCallback, useContext, useState } from "react";
import { errorText } from "../lib/api";
import { X } from "lucide-react";
import { Icon } from "./Icon";
import { RefusalText } from "./RefusalText";

// Messages for the user: every failed request ends up here or inline, in
// plain words, never silently dropped.

interface Notice {
  id: number;
  text: string;
  kind: "error" | "info";
}

interface NoticeApi {
  showError: (err: unknown, context?: string) => void;
  showInfo: (text: string) => void;
}

const NoticeContext = createContext<NoticeApi>({ showError: () => {}, showInfo: () => {} });

let nextId = 1;

export function NoticeProvider({ children }: { children: ReactNode }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const push = useCallback((text: string, kind: Notice["kind"]) => {
    const id = nextId++;
    setNotices((list) => [...list.slice(-4), { id, text, kind }]);
    if (kind === "info") window.setTimeout(() => setNotices((list) => list.filter((n) => n.id !== id)), 4000);
  }, []);
  const showError = useCallback(
    (err: unknown, context?: string) => push(context ? `${context}: ${errorText(err)}` : errorText(err), "error"),
    [push],
  );
  const showInfo = useCallback((text: string) => push(text, "info"), [push]);
  return (
    <NoticeContext.Provider value={{ showError, showInfo }}>
      {children}
      <div className="notices" role="status" aria-live="polite">
        {notices.map((n) => (
          <div key={n.id} className={`notice notice-${n.kind}`} role={n.kind === "error" ? "alert" : undefined}>
            <span>{n.text}</span>
            <button
              type="button"
              aria-label="Dismiss"
              onClick={() => setNotices((list) => list.filter((x) => x.id !== n.id))}
            >
              <Icon icon={X} size={14} />
            </button>
          </div>
        ))}
      </div>
    </NoticeContext.Provider>
  );
}

export function useNotices(): NoticeApi {
  return useContext(NoticeContext);
}

export function InlineError({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p className="inline-error" role="alert">
      <RefusalText text={errorText(error)} />
    </p>
  );
}

// A failure's text beside the control that made it; nothing when empty.
export function ErrorLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <span className="inline-error" role="alert">
      {text}
    </span>
  );
}
