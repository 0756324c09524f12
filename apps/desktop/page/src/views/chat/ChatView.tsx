// One kept chat, chosen in the sidebar: every turn with its sources, further follow-ups while the
// chat may be continued, stopping a turn, and deleting the chat.
import { useEffect, useRef, useState } from "preact/hooks";
import { chatCancel, chatClear, chatDelete, chatOpen, chatSend, chatState } from "../../client";
import { translate } from "../../i18n/catalog";
import { Button, TitleBar } from "../../ui/controls";
import { FollowUpForm, TurnItem } from "../answer/AnswerPanel";
import { DocumentOffers, useDocumentMaker } from "../answer/DocumentOffers";
import {
  isActive,
  noteOf,
  notifyChatsChanged,
  placeholderTurn,
  replaceTurn,
  turnRecord,
  useTurnPolling,
  useTurnRefresh,
  type ChatNote,
  type Thread,
  type Turn,
} from "../answer/controller";

interface Opened {
  chat: number;
  title: string;
  readOnly: boolean;
}

export interface ChatViewProps {
  id: string;
  tick: number;
  onOpen: (id: string) => void;
  onClosed: () => void;
  onSettings: (section: string) => void;
}

async function openChat(id: string): Promise<{ opened: Opened; turns: Turn[] } | null> {
  const reply = (await chatOpen(id)) as { chat?: unknown; title?: unknown; readOnly?: unknown; turns?: unknown } | null;
  if (!reply || typeof reply.chat !== "number" || typeof reply.turns !== "number") return null;
  const chat = reply.chat;
  const states = await Promise.all(
    Array.from({ length: reply.turns }, (_, n) => chatState(chat, n).then(turnRecord, () => null)),
  );
  return {
    opened: { chat, title: typeof reply.title === "string" ? reply.title : "", readOnly: reply.readOnly === true },
    turns: states.filter((t): t is Turn => t !== null),
  };
}

export function ChatView(props: ChatViewProps) {
  const [load, setLoad] = useState<"opening" | "ready" | "failed">("opening");
  const [opened, setOpened] = useState<Opened | null>(null);
  const [turns, setTurns] = useState<Turn[]>([]);
  const [chatNote, setChatNote] = useState<ChatNote | null>(null);
  const [deleteFailed, setDeleteFailed] = useState(false);
  const handle = useRef<number | null>(null);

  const adopt = (result: { opened: Opened; turns: Turn[] }): void => {
    handle.current = result.opened.chat;
    setOpened(result.opened);
    setTurns(result.turns);
    setLoad("ready");
  };

  useEffect(() => {
    let live = true;
    setLoad("opening");
    setChatNote(null);
    openChat(props.id).then(
      (r) => live && (r ? adopt(r) : setLoad("failed")),
      () => live && setLoad("failed"),
    );
    return () => {
      live = false;
      handle.current = null;
      chatClear().catch(() => undefined);
    };
  }, [props.id]);

  const current = (chat: number): boolean => handle.current === chat;
  const apply = (turn: Turn): void => setTurns((ts) => replaceTurn(ts, turn));
  useTurnPolling(turns, current, apply);
  useTurnRefresh(props.tick, turns, current, apply);

  const busy = isActive(turns[turns.length - 1]?.phase);

  const send = async (text: string): Promise<boolean> => {
    const t = text.trim();
    if (t === "" || busy || handle.current === null) return false;
    setChatNote(null);
    try {
      let reply = (await chatSend(handle.current, null, t)) as { state?: unknown; chat?: unknown; turn?: unknown } | null;
      if (reply?.state === "gone") {
        const again = await openChat(props.id).catch(() => null);
        if (!again) {
          setChatNote("failed");
          return false;
        }
        adopt(again);
        reply = (await chatSend(again.opened.chat, null, t)) as typeof reply;
      }
      if (reply?.state === "started" && typeof reply.chat === "number" && typeof reply.turn === "number") {
        const placeholder = placeholderTurn(reply.chat, reply.turn, t);
        setTurns((ts) => [...ts, placeholder]);
        return true;
      }
      if (reply?.state === "busy") return false;
      if (reply?.state === "readOnly") {
        setOpened((o) => (o ? { ...o, readOnly: true } : o));
        setChatNote("readOnly");
      } else setChatNote(reply?.state === "invalid" || reply?.state === "gone" ? "failed" : noteOf(reply?.state));
      return false;
    } catch {
      setChatNote("failed");
      return false;
    }
  };

  const thread: Thread = { turns, busy, send, chatNote, chatId: opened?.chat ?? null, answerId: null, fresh: props.id };
  const maker = useDocumentMaker(thread, load === "ready" && !!opened && turns.length > 0);

  const remove = (): void => {
    setDeleteFailed(false);
    const name = opened?.title ?? "";
    chatDelete(props.id, {
      title: translate("chat.delete.title", { name }),
      message: translate("chat.delete.body"),
      confirm: translate("chat.delete.confirm"),
      cancel: translate("chat.delete.cancel"),
    }).then(
      (reply) => {
        const state = (reply as { state?: unknown } | null)?.state;
        if (state === "deleted" || state === "notFound") {
          notifyChatsChanged();
          props.onClosed();
        } else if (state === "failed") setDeleteFailed(true);
      },
      () => setDeleteFailed(true),
    );
  };

  const title = opened?.title || translate("chat.title");
  return (
    <div class="chat-view" data-view="ChatView">
      <TitleBar>
        <h1 class="chat-title" data-drag="" title={title}>
          {title}
        </h1>
        {busy && <Button variant="ghost" label={translate("answer.stop")} onClick={() => chatCancel().catch(() => undefined)} />}
        {opened && <Button variant="ghost" class="chat-delete" label={translate("chat.delete")} disabled={busy || maker.writing} onClick={remove} />}
      </TitleBar>
      {load === "opening" && (
        <p class="status-line" role="status">
          {translate("chat.opening")}
        </p>
      )}
      {load === "failed" && (
        <p class="alert chat-failed" role="alert">
          {translate("chat.openFailed")}
        </p>
      )}
      {load === "ready" && opened && (
        <div class="chat-column">
          {deleteFailed && (
            <p class="alert" role="alert">
              {translate("chat.delete.failed")}
            </p>
          )}
          <ol class="turns" aria-label={translate("chat.title")}>
            {turns.map((t, i) => (
              <TurnItem key={`${t.chat}-${t.turn}`} turn={t} onOpen={props.onOpen} last={i === turns.length - 1} />
            ))}
          </ol>
          {!busy && <p class="answer-caveat muted small">{translate("answer.caveat")}</p>}
          <DocumentOffers maker={maker} />
          <div class="chat-space" />
          {opened.readOnly ? (
            <div class="read-only-bar">
              <p>{translate("chat.readOnly")}</p>
              <Button label={translate("chat.openSettings")} onClick={() => props.onSettings("section-chats")} />
            </div>
          ) : (
            <FollowUpForm thread={thread} held={maker.writing} />
          )}
        </div>
      )}
    </div>
  );
}
