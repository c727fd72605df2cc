import { useEffect, useState } from "react";

interface VersionInfo {
  version: string;
  eula_version: string;
  eula_date: string;
}

// The start page: shows that the server answers and which version runs.
export function App() {
  const [version, setVersion] = useState<VersionInfo | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    fetch("/api/version")
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((v: VersionInfo) => setVersion(v))
      .catch(() => setFailed(true));
  }, []);

  return (
    <main className="shell">
      <h1>Mavlet</h1>
      <p className="lead">Your local media library.</p>
      {version && <p className="meta">Server version {version.version}</p>}
      {failed && <p className="meta error">The server does not answer.</p>}
    </main>
  );
}
