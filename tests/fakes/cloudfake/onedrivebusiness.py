"""OneDrive for Business, the Files API version 1.0 on the tenant's own site host.

API origin, every address below /_api/v1.0/me/ (Bearer tokens; "Files" and "files" alike):
  GET    drive                                  the drive: {"id", "owner", "quota"}
  GET    Files/ID                               one item; "root" is the alias of the root folder
  GET    Files/ID/children                      {"value": [items]}, at most PAGE_SIZE (200) items
                                                a page; a page that is not the last also carries
                                                "@odata.nextLink", the full address of the next
                                                page (with an opaque "$skiptoken")
  PUT    Files/ID/children/NAME/content?nameConflict=overwrite
                                                body: the file's bytes; a new file (201) or new
                                                content for the file of that name (200); 409
                                                nameAlreadyExists without nameConflict=overwrite
                                                or when a folder holds the name
  GET    Files/ID/content                       302 to the content origin (a short-lived address
                                                that needs no token)
  PUT    Files/ID/children/NAME                 empty body: a new folder (201); 409 when taken
  DELETE Files/ID                               204
  PATCH  Files/ID                               JSON {"name"} and/or {"parentReference": {"id"}}:
                                                renames and/or moves in one request; 409
                                                nameAlreadyExists when the name is taken
  DELETE and PATCH need "If-Match" with "*" or the item's eTag: 412 otherwise.
Token endpoint: POST /common/oauth2/token; the client is a public one, so a request that
carries a client_secret is refused (401 invalid_client).
Content origin: GET /files/ID?tempauth=T.
Items: {"type": "File"|"Folder", "id", "name", "eTag", "size", "dateTimeCreated",
"dateTimeLastModified" ("2015-01-10T12:34:56Z"), "parentReference": {"id"}}. A seeded file
may carry "type" (such as "Album", or "folder" in lower case) and "size" (the size listed)
in its attrs.
Errors: {"error": {"code", "message"}}; a 401 for a missing or expired token.
"""

import json
import re
import secrets
import time
import urllib.parse

from core import Service

PREFIX = "/_api/v1.0/me/"
PAGE_SIZE = 200


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class OneDriveBusiness(Service):
    name = "onedrivebusiness"
    root_id = "01ROOTFOLDER"
    token_path = "/common/oauth2/token"
    authorize_path = "/common/oauth2/authorize"

    def __init__(self, core):
        super().__init__(core)
        self.tempauth = {}  # download token -> item id
        self.versions = {}  # item id -> version number of its eTag

    # ---- replies

    def error_body(self, status, message, code=None):
        code = code or {401: "InvalidAuthenticationToken", 404: "itemNotFound", 409: "nameAlreadyExists",
                        412: "preconditionFailed"}.get(status, "generalException")
        return "application/json", json.dumps({"error": {"code": code, "message": message}}).encode()

    def error(self, status, message, code=None):
        content_type, body = self.error_body(status, message, code)
        return status, {"Content-Type": content_type}, body

    def reply(self, payload, status=200):
        return status, {"Content-Type": "application/json"}, json.dumps(payload).encode()

    def refuse_token_request(self, form):
        if "client_secret" in form:
            return 401, {"error": "invalid_client",
                         "error_description": "The client is public: no client_secret may be presented"}
        if not form.get("client_id"):
            return 400, {"error": "invalid_request", "error_description": "client_id is missing"}
        return None

    # ---- items

    def etag(self, item):
        return '"%s,%d"' % (item.id, self.versions.get(item.id, 1))

    def changed(self, item):
        self.versions[item.id] = self.versions.get(item.id, 1) + 1
        item.modified = time.time()

    def item_json(self, item):
        kind = getattr(item, "type", None) or ("Folder" if item.folder else "File")
        size = getattr(item, "size", None)
        if size is None:
            size = 0 if item.folder else len(item.data)
        out = {"type": kind, "id": item.id, "name": item.name if item.id != self.store.root_id else "root",
               "eTag": self.etag(item), "size": size, "dateTimeCreated": iso(item.created),
               "dateTimeLastModified": iso(item.modified)}
        if item.parent in self.store.items:
            out["parentReference"] = {"id": item.parent}
        return out

    def live(self, item_id):
        if item_id == "root":
            item_id = self.store.root_id
        item = self.store.items.get(item_id)
        parent = item
        while parent is not None:
            if parent.trashed:
                return None
            parent = self.store.items.get(parent.parent)
        return item

    def is_below(self, item, folder):
        while item is not None:
            if item.id == folder.id:
                return True
            item = self.store.items.get(item.parent)
        return False

    def precondition(self, r, item):
        match = r.headers.get("If-Match")
        if match is None:
            return self.error(412, "The If-Match header is required")
        if match.strip() != "*" and match.strip() != self.etag(item):
            return self.error(412, "The item has changed")
        return None

    # ---- API

    def handle_api(self, r):
        if not r.raw_path.startswith(PREFIX):
            return self.error(404, "no such endpoint", "invalidRequest")
        parts = [urllib.parse.unquote(p) for p in r.raw_path[len(PREFIX):].split("/")]
        if any(p == "" or "/" in p for p in parts):
            return self.error(400, "malformed address", "invalidRequest")
        if parts == ["drive"] and r.method == "GET":
            return self.reply({"id": "b!drive", "driveType": "business", "owner": {"user": {"displayName": "Test"}},
                               "quota": {"total": 1 << 40, "used": 0}})
        if parts[0].lower() != "files" or len(parts) < 2:
            return self.error(404, "no such endpoint", "invalidRequest")
        item = self.live(parts[1])
        if item is None:
            return self.error(404, "The item does not exist")
        rest = parts[2:]
        if rest == [] and r.method == "GET":
            return self.reply(self.item_json(item))
        if rest == [] and r.method == "DELETE":
            refused = self.precondition(r, item)
            if refused:
                return refused
            if item.id == self.store.root_id:
                return self.error(403, "The root stays", "accessDenied")
            item.trashed = True
            return 204, {}, b""
        if rest == [] and r.method == "PATCH":
            return self.patch(r, item)
        if rest == ["children"] and r.method == "GET":
            if not item.folder:
                return self.error(400, "Only a folder has children", "invalidRequest")
            children = self.store.children(item.id)
            token = r.query.get("$skiptoken", "")
            start = 0
            if token:
                if not re.fullmatch(r"Paged=TRUE&p_ID=[0-9]+", token):
                    return self.error(400, "The skip token is not valid", "invalidRequest")
                start = int(token.rsplit("=", 1)[1])
            page = {"value": [self.item_json(c) for c in children[start:start + PAGE_SIZE]]}
            if start + PAGE_SIZE < len(children):
                page["@odata.nextLink"] = self.core.url("api", r.raw_path + "?" + urllib.parse.urlencode(
                    {"$skiptoken": "Paged=TRUE&p_ID=%d" % (start + PAGE_SIZE)}))
            return self.reply(page)
        if rest == ["content"] and r.method == "GET":
            if item.folder:
                return self.error(400, "A folder has no content", "invalidRequest")
            token = secrets.token_urlsafe(12)
            self.tempauth[token] = item.id
            return 302, {"Location": self.core.url("content", "/files/%s?tempauth=%s" % (
                urllib.parse.quote(item.id, safe=""), token))}, b""
        if len(rest) == 2 and rest[0] == "children" and r.method == "PUT":
            return self.new_folder(item, rest[1])
        if len(rest) == 3 and rest[0] == "children" and rest[2] == "content" and r.method == "PUT":
            return self.upload(r, item, rest[1])
        return self.error(404, "no such endpoint", "invalidRequest")

    def new_folder(self, parent, name):
        if not parent.folder:
            return self.error(400, "The parent is not a folder", "invalidRequest")
        if self.store.child_named(parent.id, name) is not None:
            return self.error(409, "An item of this name exists")
        return self.reply(self.item_json(self.store.add(parent.id, name, True)), 201)

    def upload(self, r, parent, name):
        if not parent.folder:
            return self.error(400, "The parent is not a folder", "invalidRequest")
        other = self.store.child_named(parent.id, name)
        if other is not None:
            if other.folder or r.query.get("nameConflict", "").lower() != "overwrite":
                return self.error(409, "An item of this name exists")
            other.data = r.body
            self.changed(other)
            return self.reply(self.item_json(other))
        return self.reply(self.item_json(self.store.add(parent.id, name, False, r.body)), 201)

    def patch(self, r, item):
        refused = self.precondition(r, item)
        if refused:
            return refused
        body = r.json()
        if not isinstance(body, dict):
            return self.error(400, "The body is not a JSON object", "invalidRequest")
        if item.id == self.store.root_id:
            return self.error(403, "The root stays", "accessDenied")
        parent_id = (body.get("parentReference") or {}).get("id", item.parent)
        parent = self.live(parent_id)
        if parent is None or not parent.folder:
            return self.error(404, "The destination folder does not exist")
        if item.folder and self.is_below(parent, item):
            return self.error(400, "A folder cannot go into itself", "invalidRequest")
        name = body.get("name", item.name)
        if not isinstance(name, str) or not name or "/" in name:
            return self.error(400, "The name is not valid", "invalidRequest")
        other = self.store.child_named(parent.id, name)
        if other is not None and other.id != item.id:
            return self.error(409, "An item of this name exists")
        item.parent, item.name = parent.id, name
        self.changed(item)
        return self.reply(self.item_json(item))

    def handle_content(self, r):
        m = re.fullmatch(r"/files/([^/]+)", r.raw_path)
        item_id = self.tempauth.get(r.query.get("tempauth", ""))
        if m is None or item_id != urllib.parse.unquote(m.group(1)):
            return 401, {"Content-Type": "text/plain"}, b"no valid tempauth"
        item = self.live(item_id)
        if item is None or item.folder:
            return 404, {"Content-Type": "text/plain"}, b"not found"
        return 200, {"Content-Type": "application/octet-stream"}, item.data


SERVICE = OneDriveBusiness
