import { ScanFace } from "lucide-react";
import { scanItemFaces } from "../lib/faces";
import { useAction } from "../lib/useAction";
import { Failure } from "./Failure";
import { Icon } from "./Icon";

// Scans one item for faces in the background; persons it finds or
// proposes appear in the item's persons and on the face page.
export function FaceScanItemButton({ mediaId }: { mediaId: number }) {
  const scan = useAction<string>();
  return (
    <div data-testid="face-scan-item">
      <button type="button" disabled={scan.busy} onClick={() => scan.run(async () => (await scanItemFaces(mediaId)).status)}>
        <Icon icon={ScanFace} /> Scan faces
      </button>
      {scan.value === "started" && !scan.error && (
        <span className="meta"> The face scan of this item runs in the background; reload to see the persons it found.</span>
      )}
      <Failure text={scan.error} />
    </div>
  );
}
