import { useEffect, useRef, useState } from "react";
import { BrowserRouter, Link, NavLink, Route, Routes, useLocation, useNavigate } from "react-router-dom";
import { Menu, X } from "lucide-react";
import { Icon } from "./components/Icon";
import { api, errorText } from "./lib/api";
import { exchangeToken, startSession } from "./lib/session";
import type { AuthStatus } from "./lib/types";
import { LockScreen } from "./components/LockScreen";
import { NoticeProvider } from "./components/Notices";
import { TasksPanel } from "./components/TasksPanel";
import { LibraryPage } from "./pages/LibraryPage";
import { ItemPage } from "./pages/ItemPage";
import { TagsPage } from "./pages/TagsPage";
import { PersonsPage } from "./pages/PersonsPage";
import { CollectionsPage } from "./pages/CollectionsPage";
import { StudiosPage } from "./pages/StudiosPage";
import { GroupPage } from "./pages/GroupPage";
import { StatsPage } from "./pages/StatsPage";
import { SettingsPage } from "./pages/SettingsPage";
import { DuplicatesPage } from "./pages/DuplicatesPage";
import { ToolsPage } from "./pages/ToolsPage";
import { TrashPage } from "./pages/TrashPage";
import { MaintenancePage } from "./pages/MaintenancePage";
import { PrivacyPage } from "./pages/PrivacyPage";
import { AnalysisPage } from "./pages/AnalysisPage";
import { AIJobsPage } from "./pages/AIJobsPage";
import { FacesPage } from "./pages/FacesPage";
import { UndoRedo } from "./components/UndoRedo";
import { ScrollMemory } from "./components/ScrollMemory";
import { SavedFiltersPage } from "./pages/SavedFiltersPage";
import { CustomFieldsPage } from "./pages/CustomFieldsPage";
import { followTableLabels } from "./lib/tableLabels";

type StartState =
  | { phase: "starting" }
  | { phase: "failed"; message: string }
  | { phase: "locked"; status: AuthStatus }
  | { phase: "ready" };

const UNLOCKED_KEY = "mavlet-unlocked";

async function start(): Promise<StartState> {
  await exchangeToken();
  const status = await api.get<AuthStatus>("/api/auth/status");
  const unlocked = sessionStorage.getItem(UNLOCKED_KEY) === "1";
  if (status.has_password && status.require_login && !unlocked) return { phase: "locked", status };
  return { phase: "ready" };
}

// `fontReady`: the emoji font has loaded (or given up). The heartbeats start
// as soon as the server is reached, but nothing from the library is shown
// before the font is there, so no emoji is ever laid out as a box.
export function App({ fontReady = Promise.resolve() }: { fontReady?: Promise<void> }) {
  const [state, setState] = useState<StartState>({ phase: "starting" });

  useEffect(() => {
    let stop: (() => void) | undefined;
    start()
      .then(async (next) => {
        stop = startSession();
        await fontReady;
        setState(next);
      })
      .catch((err: unknown) => setState({ phase: "failed", message: errorText(err) }));
    return () => stop?.();
  }, []);

  if (state.phase === "starting") return <p className="meta centred">Connecting to the server…</p>;
  if (state.phase === "failed")
    return (
      <main className="lock-screen">
        <div className="lock-box">
          <h1>Mavlet</h1>
          <p className="inline-error" role="alert">
            {state.message}
          </p>
        </div>
      </main>
    );
  if (state.phase === "locked")
    return (
      <LockScreen
        status={state.status}
        onUnlock={() => {
          sessionStorage.setItem(UNLOCKED_KEY, "1");
          setState({ phase: "ready" });
        }}
      />
    );
  return (
    <NoticeProvider>
      <BrowserRouter>
        <Shell />
      </BrowserRouter>
    </NoticeProvider>
  );
}

const NAV = [
  ["/", "Library"],
  ["/tags", "Tags"],
  ["/persons", "Persons"],
  ["/collections", "Collections"],
  ["/studios", "Studios & groups"],
  ["/stats", "Statistics"],
  ["/curation", "Curation"],
  ["/tools", "Tools"],
  ["/trash", "Trash"],
  ["/maintenance", "Maintenance"],
  ["/privacy", "Privacy"],
  ["/analysis", "Analysis"],
  ["/settings", "Settings"],
  ["/ai-jobs", "AI jobs"],
  ["/faces", "Faces"],
  ["/filters", "Saved filters"],
  ["/custom-fields", "Custom fields"],
] as const;

function Shell() {
  // On a narrow screen the menu folds behind one button; it closes again
  // when a page is chosen.
  const [menuOpen, setMenuOpen] = useState(false);
  const location = useLocation();
  const content = useRef<HTMLElement>(null);
  useEffect(() => (content.current ? followTableLabels(content.current) : undefined), []);
  useEffect(() => setMenuOpen(false), [location.pathname]);
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && setMenuOpen(false);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menuOpen]);
  return (
    <div className="app">
      <ScrollMemory />
      <header className={`topbar${menuOpen ? " menu-open" : ""}`}>
        <span className="brand">Mavlet</span>
        <button
          type="button"
          className="menu-button"
          aria-expanded={menuOpen}
          aria-controls="main-menu"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          <Icon icon={menuOpen ? X : Menu} /> Menu
        </button>
        <nav aria-label="Main" id="main-menu">
          {NAV.map(([to, label]) => (
            <NavLink key={to} to={to} end={to === "/"}>
              {label}
            </NavLink>
          ))}
        </nav>
        <UndoRedo />
        <TasksPanel />
      </header>
      <main className="content" ref={content}>
        <Routes>
          <Route path="/" element={<LibraryPage />} />
          <Route path="/media/:id" element={<ItemPage />} />
          <Route path="/tags" element={<TagsPage />} />
          <Route path="/persons" element={<PersonsPage />} />
          <Route path="/collections" element={<CollectionsPage />} />
          <Route path="/studios" element={<StudiosPage />} />
          <Route path="/groups/:id" element={<GroupPage />} />
          <Route path="/stats" element={<StatsPage />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="/curation" element={<DuplicatesPage />} />
          <Route path="/tools" element={<ToolsPage />} />
          <Route path="/trash" element={<TrashPage />} />
          <Route path="/maintenance" element={<MaintenancePage />} />
          <Route path="/privacy" element={<PrivacyPage />} />
          <Route path="/analysis" element={<AnalysisPage />} />
          <Route path="/ai-jobs" element={<AIJobsPage />} />
          <Route path="/faces" element={<FacesPage />} />
          <Route path="/filters" element={<SavedFiltersPage />} />
          <Route path="/custom-fields" element={<CustomFieldsPage />} />
          <Route path="*" element={<NotFound />} />
        </Routes>
      </main>
    </div>
  );
}

function NotFound() {
  const navigate = useNavigate();
  return (
    <section className="page">
      <h1>This page does not exist</h1>
      <p>The address names no page of Mavlet; a link may be out of date or mistyped.</p>
      <p className="toolbar">
        <button type="button" onClick={() => navigate(-1)}>
          Back
        </button>
        <Link to="/">Go to the library</Link>
      </p>
    </section>
  );
}
