// The schedule builder of the pair form and of the workflow trigger picker (its markup is
// partials/schedule_builder.html). It writes a five-field expression and a summary line from a
// kind and its settings, and reads a stored expression back into them. What it cannot show
// opens as "custom", and the stored text stays as it is until the builder is touched.
//
// options:
//   texts      the summary lines the two forms word differently: manual (a text),
//              offset(n, "after" or "before", "MM"), monthly(day with suffix, "HH:MM"),
//              custom(expression)
//   lowMinute  how "m * * * *" with m from 1 to 30 reads back: "hours" (every hour at :m) or
//              "offset" (m minutes after every hour)
//   anyMinute  a stored minute between the 5-minute steps gets an option of its own (else the
//              expression cannot be shown and opens as custom)
//   onChange   called with the expression after every change and after load
window.ScheduleBuilder = function (options) {
  var root = document.getElementById("schedule-builder");
  var kindSel = document.getElementById("sched-kind");
  var summary = document.getElementById("schedule-summary");
  var texts = options.texts;
  var dayNames = { 0: "Sun", 1: "Mon", 2: "Tue", 3: "Wed", 4: "Thu", 5: "Fri", 6: "Sat" };
  var dayOrder = [1, 2, 3, 4, 5, 6, 0];
  var stored = "";
  var dirty = false;

  function $(id) { return document.getElementById(id); }
  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function each(selector, fn) { root.querySelectorAll(selector).forEach(fn); }
  // A typed count: outside its range it is clamped; not a number, or 0, gives the default.
  function count(id, lo, hi, def) {
    var n = parseInt($(id).value, 10);
    if (isNaN(n) || n === 0) return def;
    return Math.min(hi, Math.max(lo, n));
  }
  // A select's number; NaN when it holds no value (the one asked for is not offered).
  // A day button says whether it is chosen to the eye (its class) and to screen readers.
  function pressDay(b, on) {
    b.classList.toggle("selected", on);
    b.setAttribute("aria-pressed", on ? "true" : "false");
  }
  function selNum(id) { var v = $(id).value; return v === "" ? NaN : +v; }
  function ordinal(d) {
    if (d % 100 >= 11 && d % 100 <= 13) return d + "th";
    return d + ({ 1: "st", 2: "nd", 3: "rd" }[d % 10] || "th");
  }
  function ensureOption(sel, value) {
    for (var i = 0; i < sel.options.length; i++) if (+sel.options[i].value === value) return;
    var opt = document.createElement("option");
    opt.value = String(value);
    opt.textContent = pad(value);
    var before = null;
    for (var j = 0; j < sel.options.length; j++) if (+sel.options[j].value > value) { before = sel.options[j]; break; }
    sel.insertBefore(opt, before);
  }
  function setSelect(id, value) {
    var sel = $(id);
    if (options.anyMinute && sel.classList.contains("minute-select")) ensureOption(sel, value);
    sel.value = String(value);
  }

  each(".minute-select", function (sel) { for (var m = 0; m <= 55; m += 5) ensureOption(sel, m); });

  function chosenDays() {
    var days = dayOrder.filter(function (d) {
      return root.querySelector('.day-btn[data-day="' + d + '"]').classList.contains("selected");
    });
    return days.length ? days : [1];
  }

  // The expression and the summary line of what the builder shows.
  function build() {
    var n, m, h;
    switch (kindSel.value) {
      case "minutes":
        n = count("sched-minutes-n", 1, 59, 5);
        return n === 1 ? ["* * * * *", "Runs every minute"] : ["*/" + n + " * * * *", "Runs every " + n + " minutes"];
      case "hours":
        n = count("sched-hours-n", 1, 23, 2);
        m = selNum("sched-hours-minute");
        return [n === 1 ? m + " * * * *" : m + " */" + n + " * * *",
                "Runs every " + (n === 1 ? "hour" : n + " hours") + " at :" + pad(m)];
      case "offset":
        n = count("sched-offset-n", 1, 30, 5);
        var dir = $("sched-offset-dir").value;
        m = dir === "after" ? n : 60 - n;
        return [m + " * * * *", texts.offset(n, dir, pad(m))];
      case "daily":
        h = selNum("sched-daily-hour"); m = selNum("sched-daily-minute");
        return [m + " " + h + " * * *", "Runs daily at " + pad(h) + ":" + pad(m)];
      case "weekly":
        h = selNum("sched-weekly-hour"); m = selNum("sched-weekly-minute");
        var days = chosenDays();
        return [m + " " + h + " * * " + days.join(","),
                "Runs weekly on " + days.map(function (d) { return dayNames[d]; }).join(", ") + " at " + pad(h) + ":" + pad(m)];
      case "monthly":
        var day = selNum("sched-monthly-day");
        h = selNum("sched-monthly-hour"); m = selNum("sched-monthly-minute");
        return [m + " " + h + " " + day + " * *", texts.monthly(ordinal(day), pad(h) + ":" + pad(m))];
      case "custom":
        var text = $("sched-custom").value.trim();
        return [text, texts.custom(text)];
      default:
        return ["", texts.manual];
    }
  }

  // The builder's state for an expression, or null; load() checks that it writes the same.
  function readBack(expr) {
    var text = expr.trim();
    if (text === "") return { kind: "manual" };
    var f = text.split(/\s+/);
    if (f.length !== 5) return null;
    function num(s) { return /^\d+$/.test(s) ? +s : null; }
    function step(s) { var x = /^\*\/(\d+)$/.exec(s); return x ? +x[1] : null; }
    var minute = num(f[0]), hour = num(f[1]);
    if (f[0] === "*" && f.join(" ") === "* * * * *") return { kind: "minutes", n: 1 };
    if (step(f[0]) !== null) return { kind: "minutes", n: step(f[0]) };
    if (minute === null) return null;
    if (f[1] === "*" && f[2] === "*" && f[4] === "*") {
      if (minute > 30) return { kind: "offset", n: 60 - minute, dir: "before" };
      if (minute === 0 || options.lowMinute === "hours") return { kind: "hours", n: 1, minute: minute };
      return { kind: "offset", n: minute, dir: "after" };
    }
    if (step(f[1]) !== null) return { kind: "hours", n: step(f[1]), minute: minute };
    if (hour === null) return null;
    if (f[2] === "*" && f[4] === "*") return { kind: "daily", hour: hour, minute: minute };
    if (f[2] === "*") return { kind: "weekly", days: f[4].split(",").map(Number), hour: hour, minute: minute };
    if (f[4] === "*") return { kind: "monthly", day: num(f[2]), hour: hour, minute: minute };
    return null;
  }

  function apply(p) {
    kindSel.value = p.kind;
    switch (p.kind) {
      case "minutes": $("sched-minutes-n").value = p.n; break;
      case "hours": $("sched-hours-n").value = p.n; setSelect("sched-hours-minute", p.minute); break;
      case "offset": $("sched-offset-n").value = p.n; $("sched-offset-dir").value = p.dir; break;
      case "daily": setSelect("sched-daily-hour", p.hour); setSelect("sched-daily-minute", p.minute); break;
      case "weekly":
        each(".day-btn", function (b) { pressDay(b, p.days.indexOf(+b.dataset.day) >= 0); });
        setSelect("sched-weekly-hour", p.hour); setSelect("sched-weekly-minute", p.minute);
        break;
      case "monthly":
        setSelect("sched-monthly-day", p.day);
        setSelect("sched-monthly-hour", p.hour); setSelect("sched-monthly-minute", p.minute);
        break;
    }
  }

  function reset() {
    kindSel.value = "manual";
    $("sched-minutes-n").value = 5; $("sched-hours-n").value = 2; $("sched-offset-n").value = 5;
    $("sched-offset-dir").value = "after"; $("sched-custom").value = "";
    each(".sched-settings select", function (s) { s.selectedIndex = 0; });
    each(".day-btn", function (b) { pressDay(b, false); });
  }

  function value() { return dirty ? build()[0] : stored; }

  function show() {
    each(".sched-settings", function (el) { el.hidden = el.dataset.kind !== kindSel.value; });
    summary.textContent = build()[1];
    options.onChange(value());
  }

  function changed() { dirty = true; show(); }

  kindSel.addEventListener("change", function () {
    if (kindSel.value === "custom" && !$("sched-custom").value) $("sched-custom").value = value();
    changed();
  });
  each(".sched-settings input, .sched-settings select", function (el) {
    el.addEventListener("input", changed);
    el.addEventListener("change", changed);
  });
  each(".day-btn", function (b) {
    b.addEventListener("click", function () { pressDay(b, !b.classList.contains("selected")); changed(); });
  });

  // Shows a stored expression; one the builder would write differently opens as "custom".
  function load(expr) {
    reset();
    stored = expr;
    dirty = false;
    var p = readBack(expr);
    if (p) apply(p);
    if (!p || build()[0] !== expr.trim().split(/\s+/).join(" ")) {
      kindSel.value = "custom";
      $("sched-custom").value = expr.trim();
    }
    show();
  }

  return { load: load, value: value, refresh: show };
};
