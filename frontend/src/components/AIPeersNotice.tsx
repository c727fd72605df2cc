import { TriangleAlert } from "lucide-react";
import { missingPeers, peerList, type PeerNeeds, type Peers } from "../lib/aiPeers";
import { useApi } from "../lib/useApi";
import { Icon } from "./Icon";

// At the top of an AI page: which of the programs its work runs on do not
// answer, what cannot run without each, and how to put it in place; nothing
// when all of them answer.
export function AIPeersNotice({ needs }: { needs: PeerNeeds }) {
  const peers = useApi<Peers>("/api/ai/peers");
  if (!peers.data) return null;
  const missing = missingPeers(peers.data, needs);
  if (!missing.length) return null;
  const names = peerList(missing.map((m) => m.name));
  return (
    <div className="peer-notice" role="status" data-testid="peer-notice">
      <p>
        <Icon icon={TriangleAlert} /> <strong>Not running here: {names}.</strong>
      </p>
      <ul>
        {missing.map((m) => (
          <li key={m.peer} data-testid="missing-peer" data-peer={m.peer}>
            Without {m.name}, {m.consequence}. <span className="meta">{m.setup}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
