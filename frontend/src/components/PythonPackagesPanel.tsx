import { useState } from "react";
import { Check, Download, LoaderCircle, Lock } from "lucide-react";
import { errorText } from "../lib/api";
import { installPackage, type InstallOutcome, type LogLine, type PypkgList, type PypkgPackage } from "../lib/pypkg";
import { useApi } from "../lib/useApi";
import { Icon } from "./Icon";

interface Install {
  pipName: string;
  lines: LogLine[];
  running: boolean;
  outcome: InstallOutcome | null;
  refusal: string;
}

// The optional packages of the inference server's Python, with an install
// log fed live by pip's output. Every text from the server is shown as text.
export function PythonPackagesPanel({ expert }: { expert: boolean }) {
  const list = useApi<PypkgList>("/api/pypkg");
  const [install, setInstall] = useState<Install | null>(null);
  const running = install?.running ?? false;

  async function start(pipName: string) {
    setInstall({ pipName, lines: [], running: true, outcome: null, refusal: "" });
    const append = (line: LogLine) => {
      setInstall((s) => s && { ...s, lines: [...s.lines, line] });
      // The list then shows the package as "installing".
      if (line.kind === "start") list.reload();
    };
    try {
      const outcome = await installPackage(pipName, append);
      setInstall((s) => s && { ...s, running: false, outcome });
    } catch (err) {
      setInstall((s) => s && { ...s, running: false, refusal: errorText(err) });
    }
    list.reload();
  }

  const data = list.data;
  return (
    <section data-testid="pypkg-panel">
      <h2>Python packages</h2>
      <p className="meta">Optional packages that enable more of the inference server's analyses. Installing one runs pip; it can take many minutes.</p>
      {data && (
        <p className="meta" data-testid="pypkg-python">
          {data.python ? `Python: ${data.python}` : "No Python interpreter was found on the search path."}
          {data.python && (data.pip_available ? " · pip available" : " · pip not available")}
        </p>
      )}
      {list.error != null && (
        <p className="inline-error" role="alert">
          {errorText(list.error)}
        </p>
      )}
      {list.loading && !data && <p className="meta">Asking the interpreter which packages it has…</p>}
      <ul className="analysis-list pypkg-list">
        {(data?.packages ?? []).map((p) => (
          <PackageRow key={p.pip_name} pkg={p} expert={expert} disabled={running} onInstall={() => start(p.pip_name)} />
        ))}
      </ul>
      {install && <InstallLog install={install} />}
      <button type="button" disabled={list.loading} onClick={list.reload}>
        Refresh
      </button>
    </section>
  );
}

function PackageRow({ pkg, expert, disabled, onInstall }: { pkg: PypkgPackage; expert: boolean; disabled: boolean; onInstall: () => void }) {
  const installed = pkg.status === "installed";
  return (
    <li data-testid="pypkg-row" data-package={pkg.pip_name}>
      <strong>{pkg.name}</strong>{" "}
      <span className="meta" data-testid="pypkg-status">
        {installed && <Icon icon={Check} />} {pkg.status}
      </span>
      {pkg.expert_only && (
        <span className="meta">
          {" "}
          · <Icon icon={Lock} /> expert mode{expert ? "" : " (off)"}
        </span>
      )}
      <div>{pkg.description}</div>
      <div className="meta">
        {pkg.size} · licence {pkg.license}
        {pkg.needed_for && pkg.needed_for.length > 0 && ` · for ${pkg.needed_for.join(", ")}`}
      </div>
      <button type="button" disabled={disabled || pkg.status === "installing"} onClick={onInstall}>
        <Icon icon={Download} /> {installed ? "Install again" : "Install"}
      </button>
    </li>
  );
}

function InstallLog({ install }: { install: Install }) {
  const { pipName, lines, running, outcome, refusal } = install;
  return (
    <div data-testid="pypkg-log">
      <h3>
        {running && <Icon icon={LoaderCircle} className="spin" label="running" />} Install of {pipName}
      </h3>
      {lines.length > 0 && (
        <div className="release-notes pypkg-log" role="log" aria-live="polite">
          {lines.map((l, i) => (
            <div key={i} className={l.kind === "error" ? "inline-error" : undefined}>
              {l.text}
            </div>
          ))}
        </div>
      )}
      {refusal && (
        <p className="inline-error" role="alert" data-testid="pypkg-refusal">
          {refusal}
        </p>
      )}
      {outcome?.state === "done" && (
        <p data-testid="pypkg-outcome">
          <Icon icon={Check} /> {pipName} is installed.
        </p>
      )}
      {outcome && outcome.state !== "done" && (
        <p className="inline-error" role="alert" data-testid="pypkg-outcome">
          {outcome.state === "error" ? `The install failed: ${outcome.error.split("\n")[0]}` : outcome.error}
        </p>
      )}
    </div>
  );
}
