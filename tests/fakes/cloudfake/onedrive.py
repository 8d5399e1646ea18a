"""OneDrive for personal accounts, version 5.0 of the Live REST API, addressed by id.

API (api origin; the token as access_token in the query or as a Bearer header):
  GET    /v5.0/me/skydrive                   the root folder (named "SkyDrive", parent_id null)
  GET    /v5.0/ID                            one item
  GET    /v5.0/ID/files[?limit=N&offset=O]   {"data": [items]} of a folder or album
  GET    /v5.0/ID/content                    302 to the content origin (never with the token)
  PUT    /v5.0/ID/files/NAME?overwrite=B     body: the file; a new file (201) or, with
                                             overwrite=true (the default), new contents of
                                             the file of that name (200); overwrite=false on
                                             a taken name: 400 resource_already_exists
  POST   /v5.0/ID                            JSON {"name"}: a new folder (201; 400 when taken)
  PUT    /v5.0/ID                            JSON {"name"}: a new name (400 when taken)
  MOVE   /v5.0/ID                            JSON {"destination": folder id}: into that folder,
                                             keeping the name (400 when taken there)
  COPY   /v5.0/ID                            JSON {"destination"}: a copy of a file there
  DELETE /v5.0/ID                            the item and everything in it (204)
  "me/skydrive" stands for the root's id wherever an id goes.
Content origin: GET /files/ID.
Items: id ("folder.CID!N", "file.CID!N"), name, parent_id, type ("file", "folder" or
"album"), size, created_time and updated_time ("2011-10-12T23:18:23+0000"), upload_location.
A seeded folder whose name ends in ".album" is listed with the type "album".
Errors: {"error": {"code", "message"}} (request_resource_not_found, resource_already_exists,
request_token_expired, ...).
Token endpoint: /oauth20_token.srf (the authorization endpoint /oauth20_authorize.srf).
"""

import json
import re
import time
import urllib.parse

from core import Service

CID = "8c8ce076ca27823f"


def live_date(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime(t))


class OneDrive(Service):
    name = "onedrive"
    root_id = "root"
    token_path = "/oauth20_token.srf"
    authorize_path = "/oauth20_authorize.srf"

    CODES = {400: "request_parameter_invalid", 401: "request_token_expired", 403: "request_token_unauthorized",
             404: "request_resource_not_found", 405: "request_method_invalid", 500: "server_internal_error"}

    def error_body(self, status, message, code=None):
        return "application/json", json.dumps({"error": {"code": code or self.CODES.get(status, "request_failed"),
                                                         "message": message}}).encode()

    def error(self, status, message, code=None):
        content_type, body = self.error_body(status, message, code)
        return status, {"Content-Type": content_type}, body

    def reply(self, status, payload):
        return status, {"Content-Type": "application/json; charset=UTF-8"}, json.dumps(payload).encode()

    # ---- ids: the store's own ids behind the service's form

    def wire_id(self, item):
        if item.id == self.store.root_id:
            return "folder." + CID
        return ("folder." if item.folder else "file.") + CID + "!" + item.id

    def item_for(self, wire):
        if wire in ("me/skydrive", "folder." + CID):
            return self.store.items[self.store.root_id]
        m = re.fullmatch(r"(folder|file)\.%s!(.+)" % CID, wire)
        item = self.store.items.get(m.group(2)) if m else None
        if item is None or item.trashed or item.folder != (m.group(1) == "folder"):
            return None
        return item

    def kind(self, item):
        if not item.folder:
            return "file"
        return "album" if item.name.endswith(".album") else "folder"

    def size_of(self, item):
        return sum(self.size_of(c) for c in self.store.children(item.id)) if item.folder else len(item.data)

    def item_json(self, item):
        root = item.id == self.store.root_id
        out = {"id": self.wire_id(item), "from": {"name": None, "id": None},
               "name": "SkyDrive" if root else item.name, "description": None,
               "parent_id": None if root else self.wire_id(self.store.items[item.parent]),
               "size": self.size_of(item), "type": self.kind(item),
               "created_time": live_date(item.created), "updated_time": live_date(item.modified),
               "upload_location": self.core.url("api", "/v5.0/" + self.wire_id(item) + "/files/"),
               "shared_with": {"access": "Just me"}}
        if item.folder:
            out["count"] = len(self.store.children(item.id))
        else:
            out["source"] = self.core.url("content", "/files/" + item.id)
        return out

    # ---- requests

    def segments(self, r):
        """The address's segments after /v5.0, each decoded once."""
        parts = r.raw_path.split("/")
        if len(parts) < 3 or parts[1] != "v5.0":
            return None
        return [urllib.parse.unquote(p) for p in parts[2:]]

    def handle_api(self, r):
        store = self.store
        segs = self.segments(r)
        if not segs:
            return self.error(404, "no such endpoint", "request_url_invalid")
        if segs[:2] == ["me", "skydrive"]:
            segs = ["me/skydrive"] + segs[2:]
        item = self.item_for(segs[0])
        if item is None:
            return self.error(404, "The resource %s doesn't exist." % segs[0])
        rest = segs[1:]
        if rest == [] and r.method == "GET":
            return self.reply(200, self.item_json(item))
        if rest == ["files"] and r.method == "GET":
            if not item.folder:
                return self.error(400, "The resource is not a folder.", "request_parameter_invalid")
            children = store.children(item.id)
            offset = int(r.query.get("offset", "0") or 0)
            limit = r.query.get("limit")
            page = children[offset:offset + int(limit)] if limit else children[offset:]
            return self.reply(200, {"data": [self.item_json(c) for c in page]})
        if rest == ["content"] and r.method == "GET":
            if item.folder:
                return self.error(400, "A folder has no content.", "request_parameter_invalid")
            return 302, {"Location": self.core.url("content", "/files/" + item.id)}, b""
        if len(rest) == 2 and rest[0] == "files" and r.method == "PUT":
            if not item.folder:
                return self.error(400, "The resource is not a folder.", "request_parameter_invalid")
            name = rest[1]
            if not name or name in (".", ".."):
                return self.error(400, "The name is not valid.", "request_parameter_invalid")
            overwrite = r.query.get("overwrite", "true").lower()
            other = store.child_named(item.id, name)
            if other is not None:
                if overwrite != "true" or other.folder:
                    return self.error(400, "The resource %s already exists." % name, "resource_already_exists")
                other.data, other.modified = r.body, time.time()
                return self.reply(200, {"id": self.wire_id(other), "name": other.name,
                                        "source": self.core.url("content", "/files/" + other.id)})
            new = store.add(item.id, name, False, r.body)
            return self.reply(201, {"id": self.wire_id(new), "name": new.name,
                                    "source": self.core.url("content", "/files/" + new.id)})
        if rest:
            return self.error(404, "no such endpoint", "request_url_invalid")
        if r.method == "DELETE":
            if item.id == store.root_id:
                return self.error(400, "The root folder cannot be deleted.", "request_parameter_invalid")
            self.delete_tree(item)
            return 204, {}, b""
        if r.method in ("POST", "PUT", "MOVE", "COPY"):
            if not r.headers.get("Content-Type", "").startswith("application/json"):
                return self.error(415, "The body must be JSON.", "request_body_invalid")
            body = r.json()
            if not isinstance(body, dict):
                return self.error(400, "The body is not valid JSON.", "request_body_invalid")
            if r.method == "POST":
                if not item.folder:
                    return self.error(400, "The resource is not a folder.", "request_parameter_invalid")
                name = body.get("name") or ""
                if not name or "/" in name:
                    return self.error(400, "The name is not valid.", "request_parameter_invalid")
                if store.child_named(item.id, name) is not None:
                    return self.error(400, "The resource %s already exists." % name, "resource_already_exists")
                return self.reply(201, self.item_json(store.add(item.id, name, True)))
            if item.id == store.root_id:
                return self.error(400, "The root folder cannot be changed.", "request_parameter_invalid")
            if r.method == "PUT":
                name = body.get("name", item.name) or ""
                if not name or "/" in name:
                    return self.error(400, "The name is not valid.", "request_parameter_invalid")
                other = store.child_named(item.parent, name)
                if other is not None and other.id != item.id:
                    return self.error(400, "The resource %s already exists." % name, "resource_already_exists")
                item.name, item.modified = name, time.time()
                return self.reply(200, self.item_json(item))
            target = self.item_for(str(body.get("destination", "")))
            if target is None or not target.folder:
                return self.error(400, "The destination is not a folder.", "request_parameter_invalid")
            if store.child_named(target.id, item.name) not in (None, item):
                return self.error(400, "The resource %s already exists." % item.name, "resource_already_exists")
            if r.method == "MOVE":
                p = target
                while p is not None:
                    if p.id == item.id:
                        return self.error(400, "A folder cannot go into itself.", "request_parameter_invalid")
                    p = store.items.get(p.parent)
                item.parent = target.id
                return self.reply(200, self.item_json(item))
            if item.folder:
                return self.error(400, "Folders are not copied.", "request_parameter_invalid")
            return self.reply(201, self.item_json(store.add(target.id, item.name, False, item.data)))
        return self.error(405, "The method is not served here.")

    def delete_tree(self, item):
        for child in self.store.children(item.id) + self.store.children(item.id, trashed=True):
            self.delete_tree(child)
        del self.store.items[item.id]

    def handle_content(self, r):
        m = re.fullmatch(r"/files/([^/]+)", r.path)
        item = self.store.items.get(m.group(1)) if m else None
        if item is None or item.folder:
            return 404, {"Content-Type": "text/plain"}, b"not found"
        return 200, {"Content-Type": "application/octet-stream"}, item.data


SERVICE = OneDrive
