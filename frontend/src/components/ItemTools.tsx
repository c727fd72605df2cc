import { useState } from "react";
import { Droplet, FileDown, FileUp, Lock, LockOpen, Trash2 } from "lucide-react";
import { useNavigate } from "react-router-dom";
import { api, errorText } from "../lib/api";
import { download } from "../lib/download";
import { history } from "../lib/history";
import type { MediaItem } from "../lib/types";
import { Icon } from "./Icon";
import { useNotices } from "./Notices";

const POSITIONS = ["bottom-right", "bottom-left", "top-right", "top-left", "center"];

// File operations of one item: its chiffre code, its XMP sidecar, a
// watermarked copy, the trash.
export function ItemTools({ item, onChanged }: { item: MediaItem; onChanged: () => void }) {
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [watermark, setWatermark] = useState(false);
  const navigate = useNavigate();
  const { showInfo } = useNotices();
  const base = `/api/media/${item.id}`;

  async function run(label: string, work: () => Promise<string>) {
    setError("");
    try {
      const done = await work();
      setText(done);
      showInfo(done);
      onChanged();
    } catch (err) {
      setError(`${label}: ${errorText(err)}`);
    }
  }

  return (
    <section aria-label="File">
      <h2>File</h2>
      <div className="item-actions">
        <button type="button" onClick={() => run("Chiffre", async () => {
          const r = await api.post<{ status: string; path: string }>(`${base}/chiffre`);
          return r.status === "already_chiffred" ? "The file already carries its code." : `Renamed to ${r.path}.`;
        })}>
          <Icon icon={Lock} /> Chiffre
        </button>
        <button type="button" onClick={() => run("Dechiffre", async () => `Renamed back to ${(await api.post<{ path: string }>(`${base}/dechiffre`)).path}.`)}>
          <Icon icon={LockOpen} /> Dechiffre
        </button>
        <button type="button" onClick={() => run("XMP", async () => `Sidecar written: ${(await api.post<{ path: string }>(`${base}/xmp-sidecar`)).path}`)}>
          <Icon icon={FileDown} /> Write XMP
        </button>
        <button type="button" onClick={() => run("XMP import", async () => {
          const r = await api.post<{ imported: { fields: number; persons: number; tags: number } }>(`${base}/xmp-import`);
          return `From the sidecar: ${r.imported.fields} fields, ${r.imported.tags} tags, ${r.imported.persons} persons.`;
        })}>
          <Icon icon={FileUp} /> Import XMP
        </button>
        <button type="button" onClick={() => setWatermark(true)}>
          <Icon icon={Droplet} /> Watermarked copy…
        </button>
        <button
          type="button"
          className="danger"
          onClick={() =>
            run("Trash", async () => {
              await api.post(`${base}/trash`);
              history.recordServer("moving to the trash");
              navigate("/");
              return "Moved to the trash.";
            })
          }
        >
          <Icon icon={Trash2} /> Move to trash
        </button>
      </div>
      {text && !error && <p className="meta">{text}</p>}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      {watermark && <WatermarkDialog item={item} onClose={() => setWatermark(false)} />}
    </section>
  );
}

function WatermarkDialog({ item, onClose }: { item: MediaItem; onClose: () => void }) {
  const [form, setForm] = useState({ text: "", position: "bottom-right", opacity: 0.5, font_size: 24 });
  const [state, setState] = useState({ busy: false, text: "", error: "" });

  async function make() {
    setState({ busy: true, text: "Making the copy… (a video takes a while)", error: "" });
    try {
      const name = await download("POST", `/api/media/${item.id}/watermark`, `watermarked_${item.original_name}`, form);
      setState({ busy: false, text: `Saved ${name}.`, error: "" });
    } catch (err) {
      setState({ busy: false, text: "", error: errorText(err) });
    }
  }

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-label="Watermark">
        <h2>Watermarked copy</h2>
        <p className="meta">The original stays as it is; the copy is downloaded.</p>
        <label>
          Text
          <input value={form.text} onChange={(e) => setForm({ ...form, text: e.target.value })} />
        </label>
        <label>
          Position
          <select value={form.position} onChange={(e) => setForm({ ...form, position: e.target.value })}>
            {POSITIONS.map((p) => (
              <option key={p}>{p}</option>
            ))}
          </select>
        </label>
        <label>
          Opacity {form.opacity.toFixed(1)}
          <input type="range" min={0.1} max={1} step={0.1} value={form.opacity} onChange={(e) => setForm({ ...form, opacity: Number(e.target.value) })} />
        </label>
        <label>
          Font size
          <input type="number" min={1} max={200} value={form.font_size} onChange={(e) => setForm({ ...form, font_size: Number(e.target.value) })} />
        </label>
        {state.text && <p className="meta">{state.text}</p>}
        {state.error && (
          <p className="inline-error" role="alert">
            {state.error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={onClose}>
            Close
          </button>
          <button type="button" disabled={state.busy || !form.text.trim()} onClick={make}>
            Download copy
          </button>
        </div>
      </div>
    </div>
  );
}
