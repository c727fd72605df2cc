import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
// The emoji font for symbols that come from the data (country flags, icons
// typed by the user): a plain desktop may have none.
import "twemoji-colr-font/twemoji.css";
import "./style.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
