import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { loadEmojiFont } from "./lib/emojiFont";
import "./style.css";

// Asked for at once; the app shows no data before it is ready (see App).
const emojiFontReady = loadEmojiFont();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App fontReady={emojiFontReady} />
  </StrictMode>,
);
