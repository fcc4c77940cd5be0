/* http_page.cpp -- the web console's built-in page: three tabs (Console,
 * Log View, Settings) and the script that talks to the console's routes.
 * The page holds exactly three placeholders, $title, $sh_psa and
 * $token_value, and no other dollar sign, since the template writer would
 * fill any "$name" a request variable names. Texts from the daemon are
 * always shown as text, never as markup. */
#include "libdbg/http.h"

// Serves the browser side of the console as one constant HTML document, which dbg_http_page hands
// out unfilled. On load the script reads the prompt and the token out of hidden elements, then
// opens a first input line. From there getJson carries the traffic to four routes: cmd runs a
// typed line, log fetches new log rows, config lists the settings and update stores one of them.
// The routes are relative paths, so they resolve next to the page's own address. selectTab decides
// which work runs: the log is polled while its tab is open, and the settings are fetched when
// first shown.
static const char g_page_text[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>$title</title>
<style>
body { margin: 0; font-family: sans-serif; background: #f3f4f6; color: #1f2933; }
header { background: #1f3a5f; color: #fff; padding: 8px 16px; font-weight: bold; }
nav { display: flex; gap: 4px; padding: 8px 16px 0 16px; }
nav button { border: 1px solid #9aa5b1; border-bottom: none; background: #e4e7eb;
  padding: 6px 14px; cursor: pointer; border-radius: 4px 4px 0 0; }
nav button.active { background: #fff; font-weight: bold; }
section { display: none; margin: 0 16px 16px 16px; background: #fff; border: 1px solid #9aa5b1;
  height: calc(100vh - 110px); overflow: auto; }
section.active { display: block; }
#console, #logview { font-family: monospace; font-size: 13px; padding: 8px; white-space: pre-wrap; }
.line { display: flex; }
.prompt { color: #1f3a5f; font-weight: bold; margin-right: 6px; white-space: pre; }
.line input { flex: 1; border: none; outline: none; font-family: monospace; font-size: 13px; }
.out { color: #323f4b; margin: 2px 0 6px 0; }
.err { color: #b42318; }
.log-debug { color: #7b8794; }
.log-info { color: #1f2933; }
.log-warning { color: #b54708; }
.log-error { color: #b42318; font-weight: bold; }
#logbar { padding: 4px 8px; border-bottom: 1px solid #e4e7eb; font-size: 13px; }
table { border-collapse: collapse; margin: 8px; }
td, th { border: 1px solid #cbd2d9; padding: 4px 10px; text-align: left; font-size: 13px; }
td.value { min-width: 160px; cursor: pointer; }
.mark { color: #027a48; margin-left: 8px; }
</style>
</head>
<body>
<header id="title">$title</header>
<nav>
<button id="tab-console" class="active">Console</button>
<button id="tab-log">Log View</button>
<button id="tab-settings">Settings</button>
</nav>
<section id="page-console" class="active"><div id="console"></div></section>
<section id="page-log"><div id="logbar"><label><input type="checkbox" id="follow" checked> Follow the newest line</label></div><div id="logview"></div></section>
<section id="page-settings"><table id="settings"><thead><tr><th>Setting</th><th>Value</th></tr></thead><tbody></tbody></table></section>
<input type="hidden" name="token" id="token" value="$token_value">
<div id="psa" style="display:none">$sh_psa</div>
<script>
"use strict";
var promptText = document.getElementById("psa").textContent;
var token = document.getElementById("token").value;
var consoleBox = document.getElementById("console");
var logBox = document.getElementById("logview");
var activeTab = "console";
var logTimer = null;
var logBusy = false;
var settingsLoaded = false;
var MAX_LOG_LINES = 1000;

function query(params) {
  var parts = [];
  for (var k in params)
    parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(params[k]));
  parts.push("v=" + String(Math.random()).slice(2));
  return parts.join("&");
}

function getJson(path, params, timeoutMs) {
  var opts = { credentials: "same-origin", cache: "no-store" };
  var timer = null;
  if (timeoutMs) {
    var ctl = new AbortController();
    opts.signal = ctl.signal;
    timer = setTimeout(function () { ctl.abort(); }, timeoutMs);
  }
  return fetch(path + "?" + query(params), opts).then(function (res) {
    if (!res.ok)
      throw new Error("HTTP " + res.status);
    return res.json();
  }).finally(function () {
    if (timer)
      clearTimeout(timer);
  });
}

/* ---- console ---- */
function newInputLine() {
  var line = document.createElement("div");
  line.className = "line";
  var p = document.createElement("span");
  p.className = "prompt";
  p.textContent = promptText;
  var input = document.createElement("input");
  input.type = "text";
  input.id = "cmdline";
  input.autocomplete = "off";
  input.spellcheck = false;
  input.addEventListener("keydown", onCommandKey);
  line.appendChild(p);
  line.appendChild(input);
  consoleBox.appendChild(line);
  input.focus();
}

function showOutput(text, cls) {
  var out = document.createElement("div");
  out.className = cls;
  out.textContent = text;
  consoleBox.appendChild(out);
}

function onCommandKey(ev) {
  if (ev.key !== "Enter")
    return;
  ev.preventDefault();
  var input = ev.target;
  var command = input.value;
  input.readOnly = true;
  input.removeAttribute("id");
  input.removeEventListener("keydown", onCommandKey);
  if (command.trim() === "clear") {
    consoleBox.textContent = "";
    newInputLine();
    return;
  }
  getJson("cmd", { token: token, command: command }, 10000).then(function (rows) {
    var text = "";
    for (var i = 0; i < rows.length; i++)
      text += String(rows[i].resp).split("\u0000").join("");
    showOutput(text, "out");
  }).catch(function (e) {
    showOutput("request failed: " + e.message, "out err");
  }).finally(function () {
    newInputLine();
    consoleBox.parentNode.scrollTop = consoleBox.parentNode.scrollHeight;
  });
}

/* ---- log view ---- */
function pollLog() {
  logTimer = null;
  if (activeTab !== "log" || logBusy)
    return;
  logBusy = true;
  getJson("log", { token: token }, 0).then(function (rows) {
    for (var i = 0; i < rows.length; i++) {
      var line = document.createElement("div");
      line.className = "log-" + rows[i].level;
      line.textContent = rows[i].log;
      logBox.appendChild(line);
    }
    while (logBox.childNodes.length > MAX_LOG_LINES)
      logBox.removeChild(logBox.firstChild);
    if (document.getElementById("follow").checked)
      logBox.parentNode.scrollTop = logBox.parentNode.scrollHeight;
  }).catch(function () {
  }).finally(function () {
    logBusy = false;
    if (activeTab === "log" && !logTimer)
      logTimer = setTimeout(pollLog, 1200);
  });
}

/* ---- settings ---- */
function showMark(cell) {
  var mark = document.createElement("span");
  mark.className = "mark";
  mark.textContent = "\u2713";
  cell.appendChild(mark);
  setTimeout(function () { if (mark.parentNode) mark.parentNode.removeChild(mark); }, 3000);
}

function editValue(row, cell) {
  if (cell.querySelector("input, select"))
    return;
  var old = cell.firstChild ? cell.firstChild.textContent : "";
  var field;
  if (row.type === "enum") {
    field = document.createElement("select");
    String(row.range).split("/").forEach(function (v) {
      var o = document.createElement("option");
      o.value = v;
      o.textContent = v;
      if (v === old)
        o.selected = true;
      field.appendChild(o);
    });
  } else {
    field = document.createElement("input");
    field.type = "text";
    field.value = old;
  }
  cell.textContent = "";
  cell.appendChild(field);
  field.focus();
  var done = false;
  function finish(save) {
    if (done)
      return;
    done = true;
    var value = field.value;
    cell.textContent = "";
    var span = document.createElement("span");
    span.textContent = save ? value : old;
    cell.appendChild(span);
    if (!save || value === old)
      return;
    getJson("update", { token: token, name: row.name, value: value }, 10000).then(function (res) {
      if (res.success) {
        row.value = value;
        showMark(cell);
      } else {
        span.textContent = old;
        alert(res.msg);
      }
    }).catch(function (e) {
      span.textContent = old;
      alert("request failed: " + e.message);
    });
  }
  field.addEventListener("change", function () { finish(true); });
  field.addEventListener("blur", function () { finish(true); });
  field.addEventListener("keydown", function (ev) {
    if (ev.key === "Enter") finish(true);
    else if (ev.key === "Escape") finish(false);
  });
}

function loadSettings() {
  settingsLoaded = true;
  getJson("config", { token: token }, 10000).then(function (rows) {
    var body = document.querySelector("#settings tbody");
    body.textContent = "";
    rows.forEach(function (row) {
      var tr = document.createElement("tr");
      var d = document.createElement("td");
      d.textContent = row.desc;
      var v = document.createElement("td");
      v.className = "value";
      var span = document.createElement("span");
      span.textContent = row.value;
      v.appendChild(span);
      v.addEventListener("dblclick", function () { editValue(row, v); });
      tr.appendChild(d);
      tr.appendChild(v);
      body.appendChild(tr);
    });
  }).catch(function () {
    settingsLoaded = false;
  });
}

/* ---- tabs ---- */
function selectTab(name) {
  activeTab = name;
  ["console", "log", "settings"].forEach(function (t) {
    document.getElementById("tab-" + t).classList.toggle("active", t === name);
    document.getElementById("page-" + t).classList.toggle("active", t === name);
  });
  if (name === "log")
    pollLog();
  else if (name === "settings" && !settingsLoaded)
    loadSettings();
  else if (name === "console" && document.getElementById("cmdline"))
    document.getElementById("cmdline").focus();
}

document.getElementById("tab-console").addEventListener("click", function () { selectTab("console"); });
document.getElementById("tab-log").addEventListener("click", function () { selectTab("log"); });
document.getElementById("tab-settings").addEventListener("click", function () { selectTab("settings"); });
newInputLine();
</script>
</body>
</html>
)PAGE";

// The pointer refers to static storage and is the same at every call, so the caller must not free
// it and may keep it for the life of the program. Nothing here writes to the array, so several
// connections can read it at once without a lock.
const char *dbg_http_page(void)
{
    // The text still has its placeholders, so it has to pass through the template writer with the
    // three variables set. Sent as it stands, the hidden field would hold the literal text
    // "$token_value", and the script would send that as the token to all four routes. The title is
    // filled in two places, the title element and the header bar.
    return g_page_text;
}
