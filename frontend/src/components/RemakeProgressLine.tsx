import type { RemakeProgress } from "../lib/regenerate";

// How far one remake is: a bar while it runs, then how it ended.
export function RemakeProgressLine({ label, progress, error }: { label: string; progress: RemakeProgress | null; error: string }) {
  if (error)
    return (
      <p className="inline-error" role="alert">
        {label}: {error}
      </p>
    );
  if (!progress) return null;
  const running = progress.state === "running" || progress.state === "waiting";
  return (
    <p className={progress.state === "failed" || progress.state === "stopped" ? "inline-error remake-progress" : "remake-progress"} role="status" data-testid="remake-progress" data-state={progress.state}>
      {running &&
        (progress.total > 0 ? (
          <progress max={progress.total} value={progress.current} aria-label={label} />
        ) : (
          <progress aria-label={label} />
        ))}
      <span>
        {label}: {progress.text}
      </span>
    </p>
  );
}
