// The measurement core's neighbours, in one include for the core's files and the facade: the
// audience evaluator, the experiments manager, the TCF consent client, the purchase reporter, the
// lifetime-value recorder and the search-ad reporter (their headers follow). The session reporter,
// which the core owns, has its own header (apm_session_reporter.h).
//
// Thread: the core calls these on its worker queue.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "measurement/audiences/apm_audience.h"
#include "measurement/engine/apm_tcf_client.h"
#include "measurement/experiments/apme_manager.h"
#include "measurement/reporters/apm_in_app_purchase_transaction_reporter.h"
#include "measurement/reporters/apm_lifetime_value_recorder.h"
#include "measurement/reporters/apm_search_ad_reporter.h"
#include "platform/dispatch/queue.h"
#include "platform/storekit/payment_queue.h"

class APMDatabase;
class APMPersistedConfig;
