import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./emoji-font.css";
import "./style.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
