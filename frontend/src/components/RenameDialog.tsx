import { useState } from "react";
import { api } from "../lib/api";
import { fileNameOf } from "../lib/format";
import { clashes, PLACEHOLDERS, previewName } from "../lib/rename";
import type { MediaItem } from "../lib/types";
import { useBusy } from "../lib/useAction";

interface RenameResult {
  id: number;
  old_name: string;
  new_name: string;
  error?: string;
}

// Batch rename: a pattern with placeholders, the new names as the user types,
// then the server's answer per item.
export function RenameDialog({ items, onClose, onDone }: { items: MediaItem[]; onClose: () => void; onDone: (text: string) => void }) {
  const [pattern, setPattern] = useState("{date}_{title}_{n}");
  const [start, setStart] = useState(1);
  const [results, setResults] = useState<RenameResult[] | null>(null);
  const { busy, error, run } = useBusy();
  const names = items.map((item, i) => previewName(pattern, item, i, start));
  const twice = clashes(names);

  function apply() {
    return run(async () => {
      const reply = await api.post<{ renamed: number; results: RenameResult[] }>("/api/media/batch-rename", {
        ids: items.map((i) => i.id),
        pattern,
        start_number: start,
      });
      setResults(reply.results ?? []);
      const failed = (reply.results ?? []).filter((r) => r.error).length;
      if (!failed) onDone(`Renamed ${reply.renamed} item${reply.renamed === 1 ? "" : "s"}.`);
    });
  }

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-label="Batch rename">
        <h2>Rename {items.length} files</h2>
        <label>
          Pattern
          <input aria-label="Pattern" value={pattern} onChange={(e) => setPattern(e.target.value)} />
        </label>
        <p className="meta">Placeholders: {PLACEHOLDERS.join(" ")}</p>
        <label>
          First number
          <input type="number" min={1} value={start} onChange={(e) => setStart(Number(e.target.value) || 1)} />
        </label>
        <table className="rename-preview" aria-label="New names">
          <thead>
            <tr>
              <th>Now</th>
              <th>New name</th>
            </tr>
          </thead>
          <tbody>
            {items.map((item, i) => {
              const outcome = results?.find((r) => r.id === item.id);
              return (
                <tr key={item.id}>
                  <td data-testid="rename-now">{fileNameOf(item.path)}</td>
                  <td className={twice.has(names[i]) ? "inline-error" : undefined}>
                    {outcome ? outcome.new_name : names[i]}
                    {twice.has(names[i]) && !outcome && " (twice: only the first can take it)"}
                    {outcome?.error && <span className="inline-error"> — {outcome.error}</span>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {error && (
          <p className="inline-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={onClose}>
            {results ? "Close" : "Cancel"}
          </button>
          {!results && (
            <button type="button" disabled={busy || !pattern.trim()} onClick={apply}>
              Rename
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
