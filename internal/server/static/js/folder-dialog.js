// The folder dialog of the connection and transfer-pair forms. Two kinds of listing:
// the server machine's own disks (/api/browse/filesystem, with shortcuts and "New Folder")
// and a stored connection's folders (/api/browse, a path relative to its base path).
// Every text from an answer is inserted as text.
(function () {
  var state = null;
  var dialog = null;

  function post(url, body) {
    return fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": getCookie("varnel_csrf") },
      body: JSON.stringify(body)
    }).then(function (r) { return r.json(); });
  }

  function button(text, onclick, cls) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "btn btn-sm " + (cls || "btn-secondary");
    b.textContent = text;
    b.addEventListener("click", onclick);
    return b;
  }

  function build() {
    var modal = document.createElement("div");
    modal.className = "modal";
    modal.id = "folder-dialog";
    var box = document.createElement("div");
    box.className = "modal-content";
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("aria-labelledby", "folder-dialog-title");
    var header = document.createElement("div");
    header.className = "modal-header";
    var title = document.createElement("h3");
    title.id = "folder-dialog-title";
    title.textContent = "Browse Folders";
    header.append(title);
    var shortcuts = document.createElement("div");
    shortcuts.className = "form-actions";
    shortcuts.append(
      button("My PC", function () { listDisk("__drives__"); }),
      button("Home", function () { listDisk("__home__"); }),
      button("Downloads", function () { listDisk("__downloads__"); }));
    var nav = document.createElement("div");
    nav.className = "form-actions";
    nav.style.margin = "10px 0";
    var current = document.createElement("code");
    current.style.alignSelf = "center";
    current.setAttribute("aria-live", "polite");
    nav.append(button("Up", up), current);
    var list = document.createElement("ul");
    list.className = "browse-list";
    list.tabIndex = -1;
    list.setAttribute("aria-label", "Folders");
    var mk = document.createElement("div");
    mk.className = "form-actions";
    mk.style.marginTop = "10px";
    var input = document.createElement("input");
    input.type = "text";
    input.placeholder = "Folder name";
    input.setAttribute("aria-label", "New folder name");
    // Drawn as the forms' fields are, with an edge that stands out in both themes.
    input.style.cssText = "padding: 6px 8px; background: var(--input-bg); color: var(--text); " +
      "border: 1px solid var(--control-border); border-radius: 4px; font: inherit;";
    input.hidden = true;
    input.addEventListener("keydown", function (e) {
      if (e.key === "Enter") { e.preventDefault(); makeFolder(); }
      if (e.key === "Escape") { e.stopPropagation(); input.hidden = true; }
    });
    var newBtn = button("New Folder", function () {
      if (!input.hidden && input.value.trim()) return makeFolder();
      input.hidden = false;
      input.focus();
    });
    mk.append(newBtn, input);
    var actions = document.createElement("div");
    actions.className = "form-actions";
    actions.style.marginTop = "12px";
    actions.append(button("Select This Folder", select, "btn-primary"), button("Cancel", close));
    box.append(header, shortcuts, nav, list, mk, actions);
    modal.append(box);
    modal.addEventListener("click", function (e) { if (e.target === modal) close(); });
    document.body.append(modal);
    return { modal: modal, shortcuts: shortcuts, current: current, list: list, mk: mk, input: input };
  }

  function message(text) {
    var li = document.createElement("li");
    li.className = "browse-note";
    li.textContent = text;
    dialog.list.replaceChildren(li);
    listed();
  }

  // A folder of the list: a button, so the keyboard reaches and opens it as a click does.
  function entry(text, onclick) {
    var li = document.createElement("li");
    var b = document.createElement("button");
    b.type = "button";
    b.className = "browse-entry";
    var icon = document.createElement("span");
    icon.setAttribute("aria-hidden", "true");
    icon.textContent = "\uD83D\uDCC1";
    b.append(icon, " " + text);
    b.addEventListener("click", onclick);
    li.append(b);
    return li;
  }

  // When the list held the focus (or its button went with the old listing), the focus goes
  // to the new listing's first folder, or to the list itself, so the keyboard walks on.
  function listed() {
    var active = document.activeElement;
    if (active !== document.body && !dialog.list.contains(active)) return;
    var first = dialog.list.querySelector("button");
    (first || dialog.list).focus();
  }

  // A folder that could not be listed cannot be chosen: failed keeps why, and the path shown
  // is the folder that was tried.
  function failedAt(shownPath, why, text) {
    state.failed = why;
    if (shownPath) dialog.current.textContent = shownPath;
    message(text || why);
  }

  // The folder a path lies in, read from its text: "/" for a top folder, "C:\" for one of a
  // drive, "" (the drives) for a root.
  function parentOf(path) {
    var sep = path.indexOf("\\") >= 0 ? "\\" : "/";
    var trimmed = path.replace(/[\\/]+$/, "");
    var cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
    if (cut < 0) return "";
    var parent = trimmed.slice(0, cut);
    return !parent || /^[A-Za-z]:$/.test(parent) ? parent + sep : parent;
  }

  // The server's disks; never for a connection's dialog, whose folders are elsewhere. from is
  // the listing the path was opened from (a folder of it): Up after a failed listing goes back
  // there, as the folder shown is then that listing's child; without one (the first folder
  // the dialog opened), Up goes to the tried folder's parent.
  function listDisk(path, from) {
    if (state.remote) return;
    var tried = path.indexOf("__") === 0 ? "" : path;
    state.failed = "the folder list is still loading";
    state.upTo = "";
    post("/api/browse/filesystem", { path: path })
      .then(function (d) {
        if (d.status !== "ok") {
          state.upTo = from || parentOf(tried);
          failedAt(tried, d.error || "Browse failed");
          return;
        }
        state.failed = "";
        state.current = d.current || "";
        state.isRoot = !!d.is_root;
        state.parent = d.can_up ? d.parent : "";
        // What lists this folder again: its path, or the drives for the root listing.
        var here = state.isRoot || !state.current ? "__drives__" : state.current;
        dialog.current.textContent = d.current || "/";
        if (!d.dirs.length) { message("Empty \u2014 no subfolders"); return; }
        dialog.list.replaceChildren.apply(dialog.list, d.dirs.map(function (dir) {
          return entry(dir.name, function () { listDisk(dir.path, here); });
        }));
        listed();
      })
      .catch(function () {
        state.upTo = from || parentOf(tried);
        failedAt(tried, "Browse failed");
      });
  }

  // The folder a remote listing asks for, written as the server writes it.
  function remoteFolder() {
    var base = state.basePath;
    if (!state.rel) return base || "/";
    return (base ? base.replace(/\/+$/, "") : "") + "/" + state.rel;
  }

  // A stored connection, by a path relative to its base.
  function listRemote() {
    state.failed = "the folder list is still loading";
    post("/api/browse", { connection_id: state.connectionId, path: state.rel })
      .then(function (d) {
        if (d.status !== "ok") {
          failedAt(remoteFolder(), d.error || "Browse failed", "No subfolders");
          return;
        }
        state.failed = "";
        dialog.current.textContent = d.current || "/";
        if (!d.dirs || !d.dirs.length) { message("No subfolders"); return; }
        dialog.list.replaceChildren.apply(dialog.list, d.dirs.map(function (dir) {
          return entry(dir.name, function () {
            state.rel = state.rel ? state.rel + "/" + dir.name : dir.name;
            listRemote();
          });
        }));
        listed();
      })
      .catch(function () { failedAt(remoteFolder(), "Browse failed", "No subfolders"); });
  }

  function up() {
    if (state.remote) {
      var parts = state.rel ? state.rel.split("/") : [];
      parts.pop();
      state.rel = parts.join("/");
      return listRemote();
    }
    if (state.failed && state.upTo) return listDisk(state.upTo);
    if (state.isRoot) return;
    listDisk(state.parent ? state.parent : "__drives__");
  }

  function makeFolder() {
    var name = dialog.input.value.trim();
    if (!name) return;
    if (!state.current || state.isRoot) { alert("Navigate to a folder first"); return; }
    var sep = state.current.indexOf("\\") >= 0 ? "\\" : "/";
    var path = state.current.replace(/[\\/]+$/, "") + sep + name;
    if (state.current === "/") path = "/" + name;
    post("/api/browse/mkdir", { path: path })
      .then(function (d) {
        if (d.status === "ok") { dialog.input.value = ""; dialog.input.hidden = true; listDisk(path, state.current); }
        else alert(d.error || "Failed to create folder");
      })
      .catch(function () { alert("Failed to create folder"); });
  }

  function select() {
    if (state.failed) { message("Cannot select this folder: " + state.failed); return; }
    if (state.remote) { state.onSelect(state.rel); return close(); }
    if (state.isRoot || !state.current) return;
    state.onSelect(state.current);
    close();
  }

  function close() {
    if (dialog) Dialog.close(dialog.modal);
  }

  // options: { start } for the server's disks, or { connectionId, basePath } for a stored
  // connection; onSelect gets the chosen folder (a full path) or the relative path.
  window.openFolderDialog = function (options) {
    if (!dialog) dialog = build();
    state = { remote: !!options.connectionId, connectionId: options.connectionId || "", rel: "",
      basePath: options.basePath || "", current: "", isRoot: false, parent: "", failed: "",
      upTo: "", onSelect: options.onSelect };
    dialog.shortcuts.hidden = state.remote;
    dialog.mk.hidden = state.remote;
    dialog.input.hidden = true;
    dialog.input.value = "";
    dialog.current.textContent = "";
    message("Loading...");
    Dialog.open(dialog.modal, { focus: dialog.list });
    if (state.remote) listRemote(); else listDisk(options.start || "");
  };

  // The part of a folder below the base path, with "/" separators: empty for the base itself,
  // the whole folder when it lies elsewhere.
  window.subpathBelow = function (base, folder) {
    var b = (base || "").replace(/[\\/]+$/, "");
    var out = folder;
    if (folder === base || (b && folder === b)) out = "";
    else if (b && folder.indexOf(b) === 0 && (folder.charAt(b.length) === "/" || folder.charAt(b.length) === "\\")) out = folder.slice(b.length + 1);
    else if (!b && (base === "/" || base === "\\") && folder.length > 1) out = folder.slice(1);
    return out.replace(/\\/g, "/");
  };
})();
