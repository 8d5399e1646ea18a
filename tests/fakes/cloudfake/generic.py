"""A small id-addressed service for the tests of the shared cloud machinery.

API (api origin, Bearer tokens):
  GET    /2/account                      the probe
  GET    /2/items/ID                     one item
  GET    /2/items/ID/children            {"entries": [...], "total_count": n} (not trashed)
  POST   /2/items/ID/folders             JSON {"name"}: a new folder (409 when the name is taken)
  POST   /2/items/ID/files?name=NAME     body: a new file (409 when the name is taken)
  PUT    /2/items/ID/content             body: new contents of a file (also of a trashed one)
  GET    /2/items/ID/content             302 to the content origin
  PATCH  /2/items/ID                     JSON {"name", "parent"}: rename or move
  DELETE /2/items/ID                     to the trash
Items: {"id", "name", "type": "file"|"folder", "size", "created_at", "modified_at", "trashed"}.
"""

import json
import re
import time

from core import Service


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class Generic(Service):
    name = "generic"
    root_id = "0"

    def item_json(self, item):
        return {"id": item.id, "name": item.name, "type": "folder" if item.folder else "file",
                "size": len(item.data), "created_at": iso(item.created), "modified_at": iso(item.modified),
                "trashed": item.trashed}

    def reply(self, status, payload):
        return status, {"Content-Type": "application/json"}, json.dumps(payload).encode()

    def error(self, status, message, **extra):
        content_type, body = self.error_body(status, message)
        if extra:
            payload = json.loads(body)
            payload["error"].update(extra)
            body = json.dumps(payload).encode()
        return status, {"Content-Type": content_type}, body

    def handle_api(self, r):
        store = self.store
        if r.path == "/2/account":
            return self.reply(200, {"id": "acct-1", "name": "Test User"})
        m = re.fullmatch(r"/2/items/([^/]+)(/[a-z]+)?", r.path)
        if not m:
            return self.error(404, "no such endpoint")
        item = store.items.get(m.group(1))
        action = m.group(2) or ""
        if item is None:
            return self.error(404, "item not found")
        if action == "" and r.method == "GET":
            return self.reply(200, self.item_json(item))
        if action == "/children" and r.method == "GET":
            if not item.folder or item.trashed:
                return self.error(404, "folder not found")
            entries = [self.item_json(c) for c in store.children(item.id)]
            return self.reply(200, {"entries": entries, "total_count": len(entries)})
        if action in ("/folders", "/files") and r.method == "POST":
            if not item.folder or item.trashed:
                return self.error(404, "folder not found")
            name = r.json().get("name") if action == "/folders" else r.query.get("name")
            if not name:
                return self.error(400, "name missing")
            existing = store.child_named(item.id, name)
            if existing is not None:
                return self.error(409, "name in use", conflict_id=existing.id)
            new = store.add(item.id, name, action == "/folders", b"" if action == "/folders" else r.body)
            return self.reply(201, self.item_json(new))
        if action == "/content" and r.method == "PUT":
            if item.folder:
                return self.error(400, "not a file")
            item.data = r.body
            item.modified = time.time()
            return self.reply(200, self.item_json(item))
        if action == "/content" and r.method == "GET":
            if item.folder or item.trashed:
                return self.error(404, "file not found")
            return 302, {"Location": self.core.url("content", "/files/" + item.id)}, b""
        if action == "" and r.method == "PATCH":
            body = r.json() or {}
            parent = body.get("parent", item.parent)
            name = body.get("name", item.name)
            other = store.child_named(parent, name)
            if other is not None and other.id != item.id:
                return self.error(409, "name in use", conflict_id=other.id)
            item.parent, item.name = parent, name
            return self.reply(200, self.item_json(item))
        if action == "" and r.method == "DELETE":
            if item.id == store.root_id:
                return self.error(403, "the root stays")
            item.trashed = True
            return 204, {}, b""
        return self.error(405, "method not allowed")

    def handle_content(self, r):
        m = re.fullmatch(r"/files/([^/]+)", r.path)
        item = self.store.items.get(m.group(1)) if m else None
        if item is None or item.folder:
            return 404, {"Content-Type": "text/plain"}, b"not found"
        return 200, {"Content-Type": "application/octet-stream"}, item.data


SERVICE = Generic
