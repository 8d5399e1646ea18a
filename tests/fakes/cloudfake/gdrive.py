"""Google Drive, version 2 of its REST API, as far as the back end uses it.

API (api origin, Bearer tokens):
  GET    /drive/v2/files?q='ID' in parents[ and trashed=false]&maxResults=N&pageToken=T
         {"items": [...], "nextPageToken": T} (maxResults default 100, at most 1000;
         trashed children are listed unless q leaves them out)
  GET    /drive/v2/files/ID/children     {"items": [{"id"}]} (the connect probe)
  GET    /drive/v2/files/ID              one item; with alt=media its content
  POST   /drive/v2/files                 JSON {"title", "mimeType", "parents": [{"id"}]}: a new
                                         item (a folder for the folder type); titles may repeat
  PATCH  /drive/v2/files/ID              JSON {"title", "parents"}: rename or move (titles may repeat)
  DELETE /drive/v2/files/ID              permanent, with everything below; 200 with "{}"
  PUT    /upload/drive/v2/files/ID?uploadType=media
                                         new content; the item's type becomes the Content-Type
  POST   /upload/drive/v2/files?uploadType=resumable
                                         JSON metadata; 200 with Location of the session
  PUT    /upload/drive/v2/files?uploadType=resumable&upload_id=S
                                         the content: the new item (404 for an unknown session)
Content origin: GET /download/ID (the items' downloadUrl).
Items: id, title, mimeType, createdDate/modifiedDate ("2013-01-01T12:00:00.000Z"), etag
(quoted), labels.trashed, alternateLink, parents, fileSize (a string; absent for folders and
Google documents) and downloadUrl (absent for folders and Google documents).
Seeding: a file {"data": ..., "attrs": {"mime": "application/vnd.google-apps.spreadsheet"}}.
Errors: {"error": {"errors": [{"domain", "reason", "message"}], "code", "message"}}.
"""

import json
import re
import secrets
import time

from core import Service

FOLDER = "application/vnd.google-apps.folder"


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


class GDrive(Service):
    name = "gdrive"
    root_id = "root"
    omit_refresh_token = True
    token_path = "/o/oauth2/token"
    authorize_path = "/o/oauth2/auth"

    def __init__(self, core):
        super().__init__(core)
        self.sessions = {}

    def error_body(self, status, message):
        reason = {401: "authError", 404: "notFound", 403: "forbidden"}.get(status, "backendError")
        return "application/json", json.dumps({"error": {"errors": [{"domain": "global", "reason": reason,
                                                                       "message": message}],
                                                          "code": status, "message": message}}).encode()

    def mime(self, item):
        if item.folder:
            return FOLDER
        return getattr(item, "mime", None) or "application/octet-stream"

    def item_json(self, item):
        mime = self.mime(item)
        out = {"kind": "drive#file", "id": item.id, "title": item.name, "mimeType": mime,
               "createdDate": rfc3339(item.created), "modifiedDate": rfc3339(item.modified),
               "etag": '"%s/%d"' % (item.id, int(item.modified * 1000)),
               "labels": {"trashed": item.trashed},
               "alternateLink": "https://docs.example/open?id=" + item.id,
               "parents": [{"id": item.parent}] if item.parent else []}
        if "google-apps" not in mime:
            out["fileSize"] = str(len(item.data))
            out["downloadUrl"] = self.core.url("content", "/download/" + item.id)
        return out

    def reply(self, status, payload, headers=None):
        h = {"Content-Type": "application/json; charset=UTF-8"}
        h.update(headers or {})
        return status, h, json.dumps(payload).encode()

    def error(self, status, message):
        content_type, body = self.error_body(status, message)
        return status, {"Content-Type": content_type}, body

    def parent_of(self, body, default):
        parents = body.get("parents")
        if parents:
            return parents[0].get("id")
        return default

    def handle_api(self, r):
        store = self.store
        if r.path == "/drive/v2/files" and r.method == "GET":
            m = re.fullmatch(r"\s*'([^']+)' in parents(\s+and\s+trashed\s*=\s*false)?\s*", r.query.get("q", ""))
            if not m:
                return self.error(400, "unsupported query")
            folder = store.items.get(m.group(1))
            if folder is None or not folder.folder:
                return self.error(404, "File not found: " + m.group(1))
            children = store.children(folder.id)
            if not m.group(2):
                children += store.children(folder.id, trashed=True)
            size = min(int(r.query.get("maxResults", "100") or 100), 1000)
            start = int(r.query.get("pageToken", "0") or 0)
            page = children[start:start + size]
            payload = {"kind": "drive#fileList", "items": [self.item_json(c) for c in page]}
            if start + size < len(children):
                payload["nextPageToken"] = str(start + size)
            return self.reply(200, payload)
        m = re.fullmatch(r"/drive/v2/files/([^/]+)/children", r.path)
        if m and r.method == "GET":
            folder = store.items.get(m.group(1))
            if folder is None:
                return self.error(404, "File not found")
            return self.reply(200, {"items": [{"id": c.id} for c in store.children(folder.id)]})
        if r.path == "/drive/v2/files" and r.method == "POST":
            body = r.json() or {}
            parent = store.items.get(self.parent_of(body, store.root_id))
            if parent is None or not parent.folder:
                return self.error(404, "File not found")
            mime = body.get("mimeType") or "application/octet-stream"
            item = store.add(parent.id, body.get("title", "Untitled"), mime == FOLDER)
            if mime != FOLDER:
                item.mime = mime
            return self.reply(200, self.item_json(item))
        m = re.fullmatch(r"/drive/v2/files/([^/]+)", r.path)
        if m:
            item = store.items.get(m.group(1))
            if item is None:
                return self.error(404, "File not found: " + m.group(1))
            if r.method == "GET":
                if r.query.get("alt") == "media":
                    if item.folder or "google-apps" in self.mime(item):
                        return self.error(403, "Only files with binary content can be downloaded")
                    return 200, {"Content-Type": self.mime(item)}, item.data
                return self.reply(200, self.item_json(item))
            if r.method == "PATCH":
                body = r.json() or {}
                parent = self.parent_of(body, item.parent)
                if parent not in store.items:
                    return self.error(404, "File not found: " + parent)
                item.parent = parent
                item.name = body.get("title", item.name)
                item.modified = time.time()
                return self.reply(200, self.item_json(item))
            if r.method == "DELETE":
                if item.id == store.root_id:
                    return self.error(403, "The root folder stays")
                doomed = [item.id]
                for other in list(store.items.values()):
                    p = other
                    while p is not None and p.id != item.id:
                        p = store.items.get(p.parent)
                    if p is not None and other.id != item.id:
                        doomed.append(other.id)
                for item_id in doomed:
                    store.items.pop(item_id, None)
                return self.reply(200, {})
        m = re.fullmatch(r"/upload/drive/v2/files(/[^/]+)?", r.path)
        if m:
            upload_type = r.query.get("uploadType")
            if m.group(1) and r.method == "PUT" and upload_type == "media":
                item = store.items.get(m.group(1)[1:])
                if item is None or item.folder:
                    return self.error(404, "File not found")
                item.data = r.body
                item.mime = r.headers.get("Content-Type", "application/octet-stream").split(";")[0].strip()
                item.modified = time.time()
                return self.reply(200, self.item_json(item))
            if not m.group(1) and upload_type == "resumable" and r.method == "POST":
                body = r.json() or {}
                parent = store.items.get(self.parent_of(body, store.root_id))
                if parent is None or not parent.folder:
                    return self.error(404, "File not found")
                session = secrets.token_urlsafe(8)
                self.sessions[session] = body
                location = self.core.url("api", "/upload/drive/v2/files?uploadType=resumable&upload_id=" + session)
                return 200, {"Location": location}, b""
            if not m.group(1) and upload_type == "resumable" and r.method == "PUT":
                body = self.sessions.pop(r.query.get("upload_id", ""), None)
                if body is None:
                    return self.error(404, "No such upload session")
                parent = self.parent_of(body, store.root_id)
                if parent not in store.items:
                    return self.error(404, "File not found")
                item = store.add(parent, body.get("title", "Untitled"), False, r.body)
                item.mime = body.get("mimeType") or "application/octet-stream"
                return self.reply(200, self.item_json(item))
        return self.error(404, "no such endpoint")

    def handle_content(self, r):
        m = re.fullmatch(r"/download/([^/]+)", r.path)
        item = self.store.items.get(m.group(1)) if m else None
        if item is None or item.folder:
            return 404, {"Content-Type": "text/plain"}, b"not found"
        return 200, {"Content-Type": self.mime(item)}, item.data


SERVICE = GDrive
