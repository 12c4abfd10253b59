#pragma once

// The fields a backup record shares by name with its table's row and with its statements'
// parameters, copied in either direction: export reads rows into records, import turns
// records into parameters. Secrets are left to the caller (opened on export, sealed on
// import), and so is what only one side has.

namespace varnel::backup::detail {

template <typename To, typename From>
To connectionFields(const From& c) {
  To out;
  out.ID = c.ID;
  out.Name = c.Name;
  out.Protocol = c.Protocol;
  out.Host = c.Host;
  out.Port = c.Port;
  out.BasePath = c.BasePath;
  out.Username = c.Username;
  out.Domain = c.Domain;
  out.Notes = c.Notes;
  out.Enabled = c.Enabled;
  out.AuthMethod = c.AuthMethod;
  return out;
}

// Without ScheduleEnabled: the statements set it apart.
template <typename To, typename From>
To pairFields(const From& p) {
  To out;
  out.ID = p.ID;
  out.Name = p.Name;
  out.SrcConnectionID = p.SrcConnectionID;
  out.SrcProtocol = p.SrcProtocol;
  out.SrcPath = p.SrcPath;
  out.DstConnectionID = p.DstConnectionID;
  out.DstProtocol = p.DstProtocol;
  out.DstPath = p.DstPath;
  out.Mode = p.Mode;
  out.Schedule = p.Schedule;
  out.Enabled = p.Enabled;
  out.FilterInclude = p.FilterInclude;
  out.FilterExclude = p.FilterExclude;
  out.FilterDateAfter = p.FilterDateAfter;
  out.FilterDateBefore = p.FilterDateBefore;
  return out;
}

template <typename To, typename From>
To nodeFields(const From& n) {
  To out;
  out.ID = n.ID;
  out.WorkflowID = n.WorkflowID;
  out.Type = n.Type;
  out.Label = n.Label;
  out.Config = n.Config;
  out.PositionX = n.PositionX;
  out.PositionY = n.PositionY;
  return out;
}

template <typename To, typename From>
To edgeFields(const From& e) {
  To out;
  out.ID = e.ID;
  out.WorkflowID = e.WorkflowID;
  out.FromNodeID = e.FromNodeID;
  out.ToNodeID = e.ToNodeID;
  out.SourcePort = e.SourcePort;
  out.SortOrder = e.SortOrder;
  return out;
}

template <typename To, typename From>
To scheduleFields(const From& s) {
  To out;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Days = s.Days;
  out.StartTime = s.StartTime;
  out.EndTime = s.EndTime;
  out.BandwidthMbps = s.BandwidthMbps;
  out.Enabled = s.Enabled;
  out.Priority = s.Priority;
  return out;
}

// Without the row's ID: the record has none.
template <typename To, typename From>
To emailFields(const From& e) {
  To out;
  out.SmtpHost = e.SmtpHost;
  out.SmtpPort = e.SmtpPort;
  out.FromAddress = e.FromAddress;
  out.FromName = e.FromName;
  out.Username = e.Username;
  out.Encryption = e.Encryption;
  out.Recipients = e.Recipients;
  out.Enabled = e.Enabled;
  return out;
}

}  // namespace varnel::backup::detail
