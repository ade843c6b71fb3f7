// The pipeline's options, formed once from the configuration.
#include "agent/pipeline_options.h"

#include "agent/agent.h"

namespace quellan {

PipelineOptions pipelineOptions(const Config& cfg, std::string_view hostname) {
  // Numbers come from the clamped handover, not from cfg: a poor raw value such as a zero queue
  // size would otherwise reach the pipeline.
  const Handover h = handOver(cfg);
  PipelineOptions o;
  // Hashes the log entries as configured, patterns unexpanded, so newly matching files keep the
  // identifier while an edited entry or endpoint changes it.
  o.CollectorID = stableID(hostname, cfg.Logs, cfg.Endpoint);
  o.Endpoint = cfg.Endpoint;
  o.ShownEndpoint = displayEndpoint(cfg.Endpoint);
  o.LineQueueCapacity = h.LineQueueCapacity;
  o.PauseOnFull = h.PauseOnFull;
  o.BatchQueueCapacity = h.BatchQueueCapacity;
  o.Every = h.Every;
  o.MaxTopErrors = h.MaxTopErrors;
  o.Rules = cfg.Rules;
  o.HTTPTimeout = h.HTTPTimeout;
  o.RetryMax = h.RetryMax;
  o.RetryBase = h.RetryBase;
  o.RetryCap = h.RetryCap;
  // Carries file paths, not contents: a rewritten secret file alone leaves two options equal.
  // Designated initializers must keep DeliveryOptions' declaration order.
  o.Delivery = {.CAFile = cfg.CAFile,
                .ClientCertFile = cfg.ClientCertFile,
                .ClientKeyFile = cfg.ClientKeyFile,
                .ClientKeyPasswordFile = cfg.ClientKeyPasswordFile,
                .TLSServerName = cfg.TLSServerName,
                .Headers = cfg.Headers,
                .BearerTokenFile = cfg.BearerTokenFile,
                .PasswordFile = cfg.PasswordFile,
                .Gzip = cfg.Gzip,
                .RetryJitter = cfg.RetryJitter};
  return o;
}

}  // namespace quellan
