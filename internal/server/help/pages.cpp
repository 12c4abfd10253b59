/*
 * Holds the help text and hands it out as one map. A builder function per page returns a filled
 * PageHelp, and the first call of Pages() runs all the builders and stores the results under the
 * page keys; later calls return the same map. The builders are local to this source, so other code
 * reaches a page only by its key. Texts are written plain, because renderFragment escapes them
 * later; HTML tags typed here would show up as visible characters.
 */
#include "internal/server/help/help.hpp"

namespace varnel::server::help {

namespace {

using PageMap = std::map<std::string, PageHelp, std::less<>>;

// Also answers the empty page parameter, through kDefaultPage. Renaming the key in Pages() without
// changing that constant would leave the empty request with no answer.
PageHelp dashboard() {
  // The braces fill PageHelp in member order: title, overview, sections, tips. Title and overview
  // are both strings, so swapping them would still compile. Neighbouring literals are joined with
  // nothing between them, so a piece that continues on the next line ends in a space. Only a comma
  // ends a text: the tips here are five literals but three tips, and dropping the comma after the
  // first tip would silently merge it with the second.
  return {
      "Dashboard",
      "The dashboard is where you see at a glance what is running now, what succeeded and what "
      "needs your attention.",
      {
          {"Status Cards",
           "The cards at the top count your connections, your jobs and the completed and failed "
           "runs. Click a card to open that list or to filter the table below by that state."},
          {"Recent Activity",
           "The table lists the most recent runs with their progress, state and times. Click a "
           "run to open its job page with the full file list and any errors."},
          {"Quick Actions",
           "Use the navigation to create connections, set up jobs and build workflows, or to "
           "start a job by hand from its list."},
      },
      {
          "On a fresh installation, start by adding a connection, then create a job that uses "
          "it as its source or destination.",
          "Failed runs are marked red; open one to see which files failed and why.",
          "The page refreshes itself from the live event stream, so you never need to reload "
          "it to see progress.",
      },
  };
}

// The tests do not pin these titles, but they reject the product names listed there in the texts,
// so storage services and file shares are described in general terms.
PageHelp connections() {
  // In a section the first string becomes the heading and the second its single paragraph, so a
  // topic that needs two paragraphs needs two sections.
  return {
      "Connections",
      "A connection stores how to reach one endpoint: its protocol, its address and the "
      "credentials to sign in with. Jobs and workflows use connections as their sources and "
      "destinations.",
      {
          {"Supported Protocols",
           "Six protocols are available: Local for folders of this server's own disks, SFTP for "
           "servers reached over SSH, SMB for folders shared on a file server of your network, "
           "S3 for any S3-compatible object storage, WebDAV for web folders, and FTP with "
           "optional TLS."},
          {"Testing Connections",
           "After creating a connection, use its Test button to check that the server can be "
           "reached and that the credentials are accepted. A failed test shows the reason."},
          {"Connection Security",
           "Passwords, keys and passphrases are encrypted at rest with AES-256-GCM under this "
           "installation's own key, and they are never written to the logs."},
      },
      {
          "Every job needs a source connection and a destination connection; they may be the "
          "same one.",
          "Give connections descriptive names, such as the site and the purpose, so jobs are "
          "easy to set up.",
          "SFTP connections sign in with a password or with an SSH key.",
          "S3 connections work with any S3-compatible service, not only one provider.",
          "The WebDAV presets fill in the usual base path for you.",
      },
  };
}

// The tests pin eight titles in this order: the page title, six protocol sections and the one on
// SSH keys. A new protocol section needs the same insertion there. The ports named here are typed
// into the text, so a changed default has to be edited by hand.
PageHelp connectionsForm() {
  return {
      "Connection Setup",
      "The form adapts to the protocol you choose and shows only the fields that protocol "
      "needs. Fill them in, test, then save.",
      {
          {"Local",
           "Enter the folder of this server's disks in the base path. No host or credentials "
           "are needed."},
          {"SFTP",
           "Enter the host, the port (22 by default), the user name and either a password or an "
           "SSH key. The base path is the folder on the server where transfers start."},
          {"SMB",
           "Enter the host, the port (445 by default), the user name, the password and, when "
           "your network uses one, the domain. The base path starts with the share name, "
           "followed by a folder inside it if you like."},
          {"S3",
           "Enter the endpoint as the host, the access key as the user name and the secret key "
           "as the password. The base path is the bucket, optionally followed by a prefix."},
          {"WebDAV",
           "Enter the host, the port, the user name and the password, and the base path of the "
           "web folder on the server."},
          {"FTP / FTPS",
           "Choose plain FTP, explicit TLS (the connection is upgraded after connecting, usually "
           "on port 21) or implicit TLS (encrypted from the start, usually on port 990), then "
           "enter the host, the user name and the password."},
          {"SSH Key Authentication",
           "Paste a private key in PEM form (RSA, ED25519 or ECDSA) and, if the key is "
           "protected, its passphrase. Both are encrypted before they are stored."},
      },
      {
          "Test the connection before saving it, so mistakes show up at once.",
          "Write an S3 base path as bucket/prefix, without a leading slash.",
          "Start an SFTP base path at \"/\" and narrow it down once the test succeeds.",
          "Use Browse to pick a folder instead of typing its path.",
          "Credentials are encrypted before they are stored.",
      },
  };
}

// The key is "pairs" while the title says "Jobs", so Fragment("pairs") finds this entry and
// Fragment("jobs") finds nothing. The page title and the four section titles are pinned by the
// tests.
PageHelp pairs() {
  // The mode texts must change together with the copy rules. By this wording, a 100-byte file
  // replaced by other content of 100 bytes is skipped by Copy but taken by Copy (Overwrite All);
  // at 101 bytes both take it.
  return {
      "Jobs",
      "A job joins a source and a destination, with optional file filters, a schedule and a "
      "priority. Each time it runs, the system scans the source, applies the filters and copies "
      "what the destination needs.",
      {
          {"How Jobs Work",
           "A run first tests both connections, then lists the source, skips the files the "
           "filters leave out or the destination already has, and copies the rest with several "
           "files in parallel."},
          {"Transfer Modes",
           "Copy adds the files the destination lacks and skips those it already has at the "
           "same size; Copy (Overwrite All) copies every file. Move and Move (Overwrite All) "
           "copy in the same way and delete each source file once it is copied. Sync (Mirror) "
           "also deletes destination files the source no longer has. Sync (Update Only) copies "
           "files that are new or whose size differs and deletes nothing."},
          {"Scheduling",
           "A job with a schedule expression runs by itself whenever the schedule comes due, "
           "while its schedule switch is on. Without a schedule it runs only when you start it."},
          {"Running a Job",
           "Run now starts the job at once. Follow its progress on the dashboard or the job "
           "page, and cancel it there if needed; files already copied stay at the destination."},
      },
      {
          "Try a small test job first before pointing a job at a large tree.",
          "Include and exclude patterns limit a job to the files you want.",
          "Use Sync (Mirror) when the destination must match the source exactly; use Copy when "
          "the destination keeps files of its own.",
          "A re-run transfers only what is missing or differs in size, unless an overwrite mode "
          "is chosen.",
      },
  };
}

// The tests look for "Run Schedule" and "Custom expression" in exactly this spelling. A slash
// followed by a star opens no comment inside a string literal, but a block comment put around this
// function would end early, at the star and slash of the 15-minute example.
PageHelp pairsForm() {
  // The examples must agree with the rules stated above them. With include *.log and exclude
  // debug-*.log, app.log matches only the first and is taken, while debug-app.log matches both and
  // is left out. In 0 8 * * 1-5 the fields read minute 0, hour 8, any day, any month, Monday to
  // Friday.
  return {
      "Job Setup",
      "Choose where files come from and where they go, which files to take, how fast and when.",
      {
          {"Source and Destination",
           "Pick a connection for each side and the folder on it. The connections must exist "
           "already; create them on the Connections page first."},
          {"File Filters",
           "Include and exclude patterns are glob patterns separated by commas, such as *.csv, "
           "reports/*. A file is taken when it matches an include pattern (or there are none) "
           "and matches no exclude pattern."},
          {"Date Filters",
           "Limit the job to files modified after a date, before a date, or between the two."},
          {"Priority and Bandwidth",
           "A prioritized job gets the larger share of the bandwidth while other jobs run at "
           "the same time; the share is set on the Settings page."},
          {"Schedule",
           "Pick how often the job runs from Run Schedule: every few minutes, every few hours, "
           "some minutes before or after every hour, daily at a time, weekly on the days you "
           "click, or monthly on a day; the line under the choice says in words when it will "
           "run. Custom expression takes a five-field schedule expression (minute, hour, day of "
           "the month, month, day of the week) for what the choices cannot say. Manual only "
           "leaves the job to run by hand."},
      },
      {
          "Custom expressions: 0 2 * * * runs every night at 2:00; */15 * * * * every 15 "
          "minutes; 0 8 * * 1-5 at 8:00 on weekdays.",
          "Combine the two pattern lists: include *.log and exclude debug-*.log to take every "
          "log but the debug ones.",
          "Date filters apply after the patterns, to the files the patterns kept.",
      },
  };
}

// The tests require the phrase "yellow for a cancelled run" and reject "Yellow is a warning". Line
// breaks between literals do not affect that check, but a space lost at a join would.
PageHelp jobsDetail() {
  // Colours are given separately for the status, the progress bar and the file list because they
  // differ: a cancelled run has a yellow status but a grey bar, and yellow in the file list means
  // skipped.
  return {
      "Job Detail",
      "This page shows one run of a job: its state, its counters and times, and every file it "
      "handled.",
      {
          {"Run History",
           "The header shows when the run started and ended, how many files and bytes it moved, "
           "and how many it skipped or could not copy."},
          {"File List",
           "Every file of the run is listed with its path, its size, its state and, when it "
           "failed, the error."},
          {"Status Meanings",
           "The status reads green for a completed run, red for a failed one, cyan while the run "
           "goes on and yellow for a cancelled run. The progress bar is green when the run "
           "completed, red when it failed and grey when it was cancelled. In the file list, Done "
           "is green, Skipped yellow, Failed red, and Interrupted marks a file that a cancelled "
           "or stopped run left unfinished."},
      },
      {
          "Run the job again from this page once the cause of a failure is fixed.",
          "Read a file's error to find out whether the problem was the source, the destination "
          "or the connection.",
          "A run in which some files arrived and some failed is red with both counts under the "
          "bar; the result e-mail calls it a warning. Resume Job copies only the files that did "
          "not arrive.",
          "A long run can be cancelled here; what it copied so far stays.",
      },
  };
}

// Five node types are described here, and the "workflows_form" text refers to three of them,
// trigger, transfer and decide, so renaming one of those means editing both pages.
PageHelp workflows() {
  return {
      "Workflows",
      "A workflow chains steps into a graph: nodes that do something, joined by edges that say "
      "what comes next.",
      {
          {"What Are Workflows?",
           "A workflow starts at its trigger node and follows the edges from node to node, so "
           "several jobs, checks and pauses run in the order you connect them."},
          {"Node Types",
           "Trigger starts the workflow. Transfer runs a job and waits for it. Decide chooses a "
           "branch from a value, such as the last transfer's result. Delay waits for a while. "
           "Log writes a message to the run log."},
          {"Scheduling Workflows",
           "A workflow runs when you start it by hand, or on a schedule set in its trigger "
           "node."},
      },
      {
          "Start simple: a trigger, a transfer and a log node.",
          "Use a decide node after a transfer to handle failures differently from successes.",
          "Put a delay node between large transfers to spread the load.",
          "The run log shows what every node did.",
          "Disable a workflow to pause it without losing it.",
      },
  };
}

// The tests require "+ Add Node", "+ Add Edge", "Save Changes" and "workflow list", and reject
// "canvas", "output port", "test run" and "draw". These are substring checks, so "withdraw" would
// fail as well; the branching text speaks of a source port.
PageHelp workflowsForm() {
  return {
      "Workflow Builder",
      "Give the workflow a name, a description and its enabled switch, then list its nodes and "
      "the edges between them, in the order they should run.",
      {
          {"Adding Nodes",
           "Once the workflow is created, use + Add Node, choose the node's type and give it a "
           "label and its settings, such as the job a transfer node runs or a trigger's "
           "schedule. The Nodes table lists every node with Edit and Delete."},
          {"Connecting Nodes",
           "Use + Add Edge and choose the node it comes from and the node that runs next; the "
           "Connections (Edges) table lists every edge, and a run follows them."},
          {"Decide Node Branching",
           "An edge from a decide node takes the source port \"yes\" (its condition holds) or "
           "\"no\" (it does not); connect each to the step that should follow. Other nodes use "
           "\"default\"."},
          {"Saving and Running",
           "A node or an edge is stored as soon as its dialog saves it; Save Changes stores the "
           "name, description and enabled switch. Run the workflow from the workflow list or its "
           "page, where its runs and each node's steps are listed."},
      },
      {
          "Keep one workflow per task; it is easier to follow and to fix.",
          "Give nodes clear names so the run log reads well.",
          "Disable a workflow instead of deleting it when you may need it again.",
          "When a run fails, its log names the node that failed and why.",
      },
  };
}

// Neither list may become empty: the tests expect sections and tips on each page, although
// renderFragment copes with missing tips by leaving out their block.
PageHelp workflowsDetail() {
  return {
      "Workflow Detail",
      "This page shows a workflow's settings, its graph and its runs.",
      {
          {"Run History", "Every run is listed with how it was started, its state and its times."},
          {"Node Execution Log",
           "Open a run to see each node it passed through, in order, with the values it read "
           "and wrote and any error."},
      },
      {
          "Use the run button to start the workflow now.",
          "The graph on this page is read-only; edit it in the builder.",
          "A failed run names the node where it stopped.",
      },
  };
}

// A word containing "compar" fails the tests, so the custom-range tip speaks of one date to
// another. The six section titles and their order are pinned. That the 24-hour view counts by the
// hour is said in a section and again in a tip; keep the two in step.
PageHelp analytics() {
  return {
      "Analytics",
      "Analytics sums up past runs: how many there were, how they ended, how much they moved "
      "and where problems come from.",
      {
          {"Summary Cards",
           "The cards show the runs of the chosen range, how many completed and failed, the "
           "success rate and the average throughput."},
          {"Transfer History Chart",
           "Runs per day, split into successes and failures; for the last 24 hours the chart "
           "counts per hour."},
          {"Daily Throughput Chart", "The bytes moved on each day of the range."},
          {"Top Jobs and Failure Analysis",
           "The jobs that moved the most data, and a breakdown of the errors that made runs "
           "fail, with the most recent failures."},
          {"File Search / Audit",
           "Search every file any run handled with glob patterns such as *.pdf, and narrow the "
           "results by job, state and date."},
          {"Time Range",
           "Choose the last 24 hours, 7, 30 or 90 days, all time, or a custom range of your "
           "own."},
      },
      {
          "The 24-hour view shows today's activity hour by hour.",
          "Use the file search to prove when a file was transferred, and by which job.",
          "Save or print the search results you need to keep for your records.",
          "A custom range reports on any period you choose, from one date to another.",
          "Glob examples: invoice-*.pdf, reports/2026-*, *.tmp.",
      },
  };
}

// The lookup test uses two texts of this page as samples for escaping: the title "Backup &
// Restore" and the word "don't", which occurs only in the failure-notice tip, so rewording that
// tip breaks the test. Write the ampersand bare; an entity typed here would be escaped a second
// time and shown literally.
PageHelp settings() {
  // Figures such as the ports and the 30 seconds are fixed text and do not follow a change
  // elsewhere. The daily update check is described in a section and in a tip, so edit both. The
  // example window from 22:00 to 06:00 covers 23:00 and 05:00 but not 12:00.
  return {
      "Settings",
      "Settings holds your account's security, e-mail notifications, bandwidth rules and "
      "configuration backups. Changes take effect at once.",
      {
          {"Change Password",
           "Change the administrator password here. Passwords are stored only as Argon2id "
           "hashes, and a change signs you out of every session."},
          {"Email Notifications (SMTP)",
           "Enter the mail server that sends job results. Choose STARTTLS (usually port 587), "
           "implicit TLS (usually port 465) or no encryption (usually port 25)."},
          {"Notification Rules",
           "Choose which outcomes send an e-mail: successes, warnings or failures. By default "
           "only failures do."},
          {"Smart Priority / Bandwidth",
           "The priority ratio is the share of the bandwidth a prioritized job gets while other "
           "jobs run; the cap limits all transfers together."},
          {"Bandwidth Schedules",
           "Time-window rules set a bandwidth cap for chosen days and hours, such as office "
           "hours. A window may also run across midnight, such as 22:00 to 06:00."},
          {"Backup & Restore",
           "Export every connection, job, workflow and setting into one encrypted backup file; "
           "job history and user accounts are left out. Restore it here with the same "
           "passphrase you exported it with: the restore replaces the configuration, keeps the "
           "history of the jobs the file holds and removes all workflow run history."},
          {"Software Updates",
           "Once a day the server reads the publisher's version manifest to see whether a "
           "newer release exists. It sends no data about your installation and installs "
           "nothing."},
      },
      {
          "If your mail provider asks for an application password, create one and use it on "
          "port 587 with STARTTLS.",
          "Send a test e-mail before relying on notifications.",
          "Bandwidth schedules are applied within 30 seconds.",
          "Enable at least the failure notice so problems don't go unnoticed.",
          "Export a backup before every upgrade, and keep its passphrase somewhere safe.",
          "The update check runs once a day and sends no data.",
      },
  };
}

// The tip on opening a detail must keep the words "tap or Enter", and "Hover" may not appear in
// the texts. The page title and both section titles are pinned too.
PageHelp audit() {
  return {
      "Audit Log",
      "The audit log records who changed what and when: the creations, changes and deletions "
      "made in the web interface, and every sign-in and sign-out.",
      {
          {"Filters",
           "Narrow the list by resource type, by action, by a date range, or by free text found "
           "in the name or the user name."},
          {"Table Columns",
           "Each entry shows the time, the user, the action, the resource type, the name, the "
           "detail and the client address it came from."},
      },
      {
          "Narrow by date first when the log is long.",
          "Select a detail (click, tap or Enter) to read its full text; select it again to fold "
          "it.",
          "Entries are written by themselves; there is nothing to set up.",
      },
  };
}

}  // namespace

// Callers share one map by reference, so a call copies nothing. To add a page, write a builder,
// enter it here and extend the key list in the tests; its fragment follows by itself, since
// fragments() walks this map.
const std::map<std::string, PageHelp, std::less<>>& Pages() {
  // A local static is initialised on the first call only, and the language makes threads that
  // arrive meanwhile wait until it is done. The listing order has no effect: the map sorts by key,
  // so "analytics" comes first and "workflows_detail" precedes "workflows_form". If a key were
  // entered twice, the first entry would stay and the later one be dropped without an error. The
  // less<> comparator lets find take a string_view without building a std::string.
  static const PageMap pages = {
      {"dashboard", dashboard()},
      {"connections", connections()},
      {"connections_form", connectionsForm()},
      {"pairs", pairs()},
      {"pairs_form", pairsForm()},
      {"jobs_detail", jobsDetail()},
      {"workflows", workflows()},
      {"workflows_form", workflowsForm()},
      {"workflows_detail", workflowsDetail()},
      {"analytics", analytics()},
      {"settings", settings()},
      {"audit", audit()},
  };
  // The map lives until the program exits, so references into it stay valid after the call.
  return pages;
}

}  // namespace varnel::server::help
