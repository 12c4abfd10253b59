// The pages' dialogs, panels and pop-up menus, one way: opening one moves the focus into it
// and closing it gives the focus back to the control that opened it; Escape closes the
// newest one. A modal one (the default) also makes the rest of the page inert and keeps Tab
// inside itself, so the form behind it can be neither reached nor read.
(function () {
  var open = [];
  var focusable = "a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), " +
    "select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

  function shown(el) { return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden"; }
  function controls(el) {
    return Array.prototype.filter.call(el.querySelectorAll(focusable), shown);
  }
  function top() { return open.length ? open[open.length - 1] : null; }
  function find(el) {
    for (var i = 0; i < open.length; i++) if (open[i].el === el) return i;
    return -1;
  }

  // Every element beside the path from el up to the body, made inert (but those in keep);
  // returns what changed.
  function inertAround(el, keep) {
    var changed = [];
    for (var node = el; node && node !== document.body; node = node.parentElement) {
      var parent = node.parentElement;
      if (!parent) break;
      Array.prototype.forEach.call(parent.children, function (sibling) {
        if (sibling === node || sibling.inert || sibling.tagName === "SCRIPT") return;
        // What the page announces (its notices) stays heard while a dialog is open.
        if (keep.indexOf(sibling) >= 0 || sibling.hasAttribute("aria-live")) return;
        sibling.inert = true;
        changed.push(sibling);
      });
    }
    return changed;
  }

  // The first control to focus: one marked data-autofocus, else the first that is not a
  // close button, else the box itself.
  function firstFocus(el) {
    var marked = el.querySelector("[data-autofocus]");
    if (marked && shown(marked)) return marked;
    var all = controls(el);
    for (var i = 0; i < all.length; i++) if (!all[i].hasAttribute("data-dialog-close")) return all[i];
    if (all.length) return all[0];
    if (!el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
    return el;
  }

  // options: modal (default true); opener (default the focused element); onClose, run once
  // when it closes by any way; focus, the element to focus first; keep, elements beside it
  // that stay live (an overlay that closes it on a click).
  function openDialog(el, options) {
    options = options || {};
    if (find(el) >= 0) return;
    var entry = {
      el: el,
      modal: options.modal !== false,
      opener: options.opener || document.activeElement,
      onClose: options.onClose,
      inerted: []
    };
    open.push(entry);
    el.classList.add("open");
    el.inert = false;
    if (entry.modal) entry.inerted = inertAround(el, options.keep || []);
    var target = options.focus || firstFocus(el);
    if (target) target.focus();
  }

  // options: restoreFocus (default true); false when a click elsewhere closed it, so the
  // focus stays where the click put it.
  function closeDialog(el, options) {
    var i = find(el);
    if (i < 0) {
      el.classList.remove("open");
      return;
    }
    var entry = open.splice(i, 1)[0];
    el.classList.remove("open");
    entry.inerted.forEach(function (node) { node.inert = false; });
    if (entry.onClose) entry.onClose();
    var back = entry.opener;
    if (options && options.restoreFocus === false) return;
    if (back && back !== document.body && document.contains(back)) back.focus();
  }

  document.addEventListener("keydown", function (e) {
    var entry = top();
    if (!entry) return;
    if (e.key === "Escape") {
      e.preventDefault();
      closeDialog(entry.el);
      return;
    }
    if (e.key !== "Tab" || !entry.modal) return;
    var all = controls(entry.el);
    if (!all.length) {
      e.preventDefault();
      return;
    }
    var first = all[0], last = all[all.length - 1];
    var inside = entry.el.contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  });

  window.Dialog = {
    open: openDialog,
    close: closeDialog,
    isOpen: function (el) { return find(el) >= 0; }
  };
})();
