// Aggregation (all, any, race, reduce) and timing (delay, timeout, retry) of FBLPromise.
// Included by fbl_promise.h only; include that.
//
// The aggregations keep their bookkeeping in a small shared state that the inputs' observers
// hold, never the inputs themselves, so dropping every input of an unfinished aggregation frees
// it all. Timers go through the queue's delayed submission and do not count in the dispatch
// group.
#pragma once

// ---- all -----------------------------------------------------------------------------------

template <class T>
void FBLPromise<T>::observeAll(const platform::QueuePtr& queue, const std::vector<Ptr>& promises,
                               std::function<void(std::vector<T>)> fulfilled,
                               RejectHandler rejected) {
  // Shared by the observers of one call. The mutex guards values and remaining; fulfilled is set
  // before any observer exists and only the last observer calls it, so it is read without the
  // lock.
  struct State {
    std::mutex mutex;
    std::vector<T> values;
    std::size_t remaining;
    std::function<void(std::vector<T>)> fulfilled;
  };
  auto state = std::make_shared<State>();
  // Slots exist up front so that each observer can assign by index, which needs T to be default
  // constructible. With zero promises no observer runs and neither handler is called, so callers
  // must settle the empty case themselves.
  state->values.resize(promises.size());
  state->remaining = promises.size();
  state->fulfilled = std::move(fulfilled);
  // All pointers are checked before the first observer is attached. A null found during the second
  // loop would leave earlier inputs observed for a result that is already rejected.
  for (std::size_t i = 0; i < promises.size(); ++i) {
    if (!promises[i]) {
      fbl_detail::reportInvalidParameter("allPromises");
      rejected(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: allPromises"));
      return;
    }
  }
  for (std::size_t i = 0; i < promises.size(); ++i) {
    // Every rejecting input calls its own copy of rejected. The result keeps its first settlement,
    // so rejections 4 and then 5 leave 4.
    promises[i]->observeOnQueue(
        queue,
        [state, i](const T& value) {
          std::vector<T> values;
          {
            std::lock_guard lock(state->mutex);
            state->values[i] = value;
            // Only fulfilments lower the count, so one rejected input keeps it above zero and
            // fulfilled is not called. With three fulfilled inputs it goes 3, 2, 1, 0, and the
            // call that reaches 0 continues.
            if (--state->remaining != 0) return;
            values = std::move(state->values);
          }
          // Called after the lock is released, so that the handler's code does not run under the
          // mutex.
          state->fulfilled(std::move(values));
        },
        rejected);
  }
}

template <class T>
std::shared_ptr<FBLPromise<std::vector<T>>>
FBLPromise<T>::allOfPromises(platform::QueuePtr queue, std::vector<Ptr> promises) {
  using Made = FBLPromise<std::vector<T>>;
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (promises.empty()) return Made::resolvedWith(std::vector<T>());
  // The null check in observeAll runs inside this block, so a null input reaches the caller as a
  // rejection of the returned promise.
  return Made::onQueueAsync(queue, [queue, promises = std::move(promises)](
                                       typename Made::FulfillHandler fulfill,
                                       typename Made::RejectHandler reject) {
    observeAll(
        queue, promises,
        [fulfill](std::vector<T> values) { fulfill(typename Made::Resolution(std::move(values))); },
        reject);
  });
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::promiseForItem(const platform::Value& item) {
  // Only an item holding a promise of dynamic values is used as it is. Anything else becomes a
  // settled promise, and an error item becomes a rejected one, which lets anyOfItems count plain
  // errors as failures.
  if (auto promise = item.asObjectOf<FBLPromise<platform::Value>>()) return promise;
  return resolvedWith(item);
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::allOfItems(platform::QueuePtr queue,
                                                      platform::ValueList items) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (items.empty()) return resolvedWith(platform::Value::emptyList());
  return onQueueAsync(
      queue, [queue, items = std::move(items)](FulfillHandler fulfill, RejectHandler reject) {
        std::vector<Ptr> promises;
        promises.reserve(items.size());
        // The scan stops at the first plain error in list order, so an already rejected promise
        // earlier in the list still loses to it.
        for (const auto& item : items) {
          // An error among the inputs decides at once; nothing is observed.
          if (item.isError()) {
            reject(item.asError());
            return;
          }
          promises.push_back(promiseForItem(item));
        }
        observeAll(
            queue, promises,
            [fulfill](platform::ValueList values) {
              fulfill(Resolution(platform::Value(std::move(values))));
            },
            reject);
      });
}

// ---- any -----------------------------------------------------------------------------------

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::anyOfItems(platform::QueuePtr queue,
                                                      platform::ValueList items) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (items.empty()) return resolvedWith(platform::Value::emptyList());
  return onQueueAsync(
      queue, [queue, items = std::move(items)](FulfillHandler fulfill, RejectHandler reject) {
        // Unlike in observeAll, both outcomes count down here, so the result waits for every input
        // and one that never settles keeps it pending.
        struct State {
          std::mutex mutex;
          platform::ValueList entries;  // the value or the error of each input, in input order
          std::size_t remaining;
          bool anyFulfilled = false;
        };
        auto state = std::make_shared<State>();
        state->entries.resize(items.size());
        state->remaining = items.size();
        // Settles the result when the last input has settled. Returns with the lock released.
        auto settled = [state, fulfill, reject](std::size_t i, platform::Value entry, bool ok) {
          platform::ValueList entries;
          bool anyFulfilled;
          {
            std::lock_guard lock(state->mutex);
            state->entries[i] = entry;
            // One fulfilment is enough to fulfil the whole list, errors included: error 1, "ok", 2
            // and error 3 give a fulfilled list of those four entries.
            state->anyFulfilled = state->anyFulfilled || ok;
            if (--state->remaining != 0) return;
            entries = std::move(state->entries);
            anyFulfilled = state->anyFulfilled;
          }
          if (anyFulfilled) {
            fulfill(Resolution(platform::Value(std::move(entries))));
          } else {
            // The entry belongs to the call that brought the count to 0, so this is the last error
            // delivered, not the last in the list. Errors 1, 2, 3 delivered in the order 3, 1, 2
            // reject with 2.
            reject(entry.asError());
          }
        };
        std::vector<Ptr> promises;
        promises.reserve(items.size());
        for (const auto& item : items)
          promises.push_back(promiseForItem(item));
        for (std::size_t i = 0; i < promises.size(); ++i) {
          promises[i]->observeOnQueue(
              queue, [settled, i](const platform::Value& value) { settled(i, value, true); },
              [settled, i](const platform::ErrorPtr& error) {
                settled(i, platform::Value(error), false);
              });
        }
      });
}

// ---- race ----------------------------------------------------------------------------------

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::raceOfPromises(platform::QueuePtr queue,
                                                          std::vector<Ptr> promises) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (promises.empty()) {
    // The call can return, as it does while a test captures assertions, so a rejected promise is
    // still needed. A race without inputs would otherwise stay pending.
    platform::assertionFailure(__FILE__, __LINE__, "No promises to observe");
    return makeRejected(fbl_detail::invalidArgumentError("No promises to observe"));
  }
  return onQueueAsync(
      queue, [queue, promises = std::move(promises)](FulfillHandler fulfill, RejectHandler reject) {
        for (const auto& promise : promises) {
          if (!promise) {
            fbl_detail::reportInvalidParameter("promise");
            reject(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: promise"));
            return;
          }
        }
        // The first outcome delivered settles the result and later ones have no effect. Observers
        // are attached in list order, so among inputs already settled the earlier one wins on a
        // serial queue.
        for (const auto& promise : promises) {
          promise->observeOnQueue(
              queue, [fulfill](const T& value) { fulfill(Resolution(value)); }, reject);
        }
      });
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::raceOfItems(platform::QueuePtr queue,
                                                       platform::ValueList items) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (items.empty()) {
    platform::assertionFailure(__FILE__, __LINE__, "No promises to observe");
    return makeRejected(fbl_detail::invalidArgumentError("No promises to observe"));
  }
  return onQueueAsync(queue, [queue, items = std::move(items)](FulfillHandler fulfill,
                                                               RejectHandler reject) {
    std::vector<Ptr> promises;
    for (const auto& item : items) {
      auto promise = item.asObjectOf<FBLPromise<platform::Value>>();
      // A plain value or error is already settled: it wins before any promise is observed.
      if (!promise) {
        // An error item takes the same path and ends as a rejection: a pending promise followed by
        // error 2 rejects with 2.
        fulfill(Resolution(item));
        return;
      }
      promises.push_back(std::move(promise));
    }
    for (const auto& promise : promises) {
      promise->observeOnQueue(
          queue, [fulfill](const platform::Value& value) { fulfill(Resolution(value)); }, reject);
    }
  });
}

// ---- reduce --------------------------------------------------------------------------------

template <class T>
template <class Item>
typename FBLPromise<T>::Ptr
FBLPromise<T>::reduce(std::vector<Item> items,
                      std::function<Resolution(const T&, const Item&)> reducer) {
  return onQueueReduce(defaultDispatchQueue(), std::move(items), std::move(reducer));
}

template <class T>
template <class Item>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueReduce(platform::QueuePtr queue, std::vector<Item> items,
                             std::function<Resolution(const T&, const Item&)> reducer) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (!reducer) {
    fbl_detail::reportInvalidParameter("reducer");
    return makeRejected(
        fbl_detail::invalidArgumentError("Invalid parameter not satisfying: reducer"));
  }
  // The receiver must already be owned by a shared_ptr. With no items the receiver itself is
  // returned, not a new promise.
  Ptr current = this->shared_from_this();
  // Builds one link per item at once, each waiting for the one before. From 0 with items 1, 2, 3
  // the links give 1, 3 and 6. The null reject handler lets an error pass down the chain, so
  // reducers after a failure are skipped.
  for (auto& item : items) {
    current = current->template chainOnQueue<T>(
        queue, [reducer, item = std::move(item)](const T& value) { return reducer(value, item); },
        nullptr);
  }
  return current;
}

// ---- delay and timeout ---------------------------------------------------------------------

template <class T> typename FBLPromise<T>::Ptr FBLPromise<T>::delay(double interval) {
  return onQueueDelay(defaultDispatchQueue(), interval);
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueDelay(platform::QueuePtr queue, double interval) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  auto made = pendingPromise();
  // Only a fulfilment waits for the interval; a rejection is forwarded as soon as it is delivered.
  observeOnQueue(
      queue,
      [made, queue, interval](const T& value) {
        // Counted from the delivery of the fulfilment, not from the call.
        fbl_detail::submitAfter(queue, interval, [made, value] { made->fulfill(value); });
      },
      [made](const platform::ErrorPtr& error) { made->reject(error); });
  return made;
}

template <class T> typename FBLPromise<T>::Ptr FBLPromise<T>::timeout(double interval) {
  return onQueueTimeout(defaultDispatchQueue(), interval);
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueTimeout(platform::QueuePtr queue,
                                                          double interval) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  auto made = pendingPromise();
  // These observers hold made strongly, so it lives while the receiver can still settle it, even
  // if the caller keeps only the receiver.
  observeOnQueue(
      queue, [made](const T& value) { made->fulfill(value); },
      [made](const platform::ErrorPtr& error) { made->reject(error); });
  // The timer must not keep alive a promise nobody waits for any more.
  std::weak_ptr<FBLPromise> weak = made;
  // The interval runs from this call. The timer is not cancelled when the receiver settles first;
  // its rejection then comes second and has no effect.
  fbl_detail::submitAfter(queue, interval, [weak] {
    if (auto promise = weak.lock()) promise->reject(fbl_detail::timedOutError());
  });
  return made;
}

// ---- retry ---------------------------------------------------------------------------------

template <class T> struct FBLPromise<T>::RetryState {
  // The promise handed to the caller. Observers and waiting timers share ownership of the state,
  // so retrying goes on even if the caller drops this promise.
  Ptr made;
  platform::QueuePtr queue;
  double delay;
  // Null means that any failure may be retried while tries remain.
  RetryCondition condition;
  // Called once per attempt, so it must bear repeated calls, the later ones on the queue.
  RetryWork work;
};

template <class T> typename FBLPromise<T>::Ptr FBLPromise<T>::retry(RetryWork work) {
  // The count is the number of further tries after the first, so 1 allows two runs, one second
  // apart.
  return onQueueAttempts(defaultDispatchQueue(), 1, 1.0, nullptr, std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueRetry(platform::QueuePtr queue, RetryWork work) {
  return onQueueAttempts(std::move(queue), 1, 1.0, nullptr, std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::attempts(std::int64_t count, RetryWork work) {
  return onQueueAttempts(defaultDispatchQueue(), count, 1.0, nullptr, std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueAttempts(platform::QueuePtr queue,
                                                           std::int64_t count, RetryWork work) {
  return onQueueAttempts(std::move(queue), count, 1.0, nullptr, std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::attempts(std::int64_t count, double delay,
                                                    RetryCondition condition, RetryWork work) {
  return onQueueAttempts(defaultDispatchQueue(), count, delay, std::move(condition),
                         std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueAttempts(platform::QueuePtr queue, std::int64_t count, double delay,
                               RetryCondition condition, RetryWork work) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (!work) {
    fbl_detail::reportInvalidParameter("work");
    return makeRejected(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: work"));
  }
  auto state = std::make_shared<RetryState>(
      RetryState{pendingPromise(), std::move(queue), delay, std::move(condition), std::move(work)});
  // The first attempt runs here, on the caller's thread, before retry returns.
  retryAttempt(state, count);
  return state->made;
}

template <class T>
void FBLPromise<T>::retryAttempt(const std::shared_ptr<RetryState>& state, std::int64_t remaining) {
  // An exception from work becomes an error outcome, so a throw, a returned error and a rejected
  // promise all end in retryFailed.
  Resolution outcome = [&]() -> Resolution {
    try {
      return state->work();
    } catch (...) {
      return Resolution(fbl_detail::errorFromCurrentException());
    }
  }();
  if (outcome.isPromise()) {
    // A returned promise reports its failure on the queue, so the condition is asked there. For an
    // error returned directly it is asked on the thread running the attempt, at first the
    // caller's.
    outcome.promise()->observeOnQueue(
        state->queue, [state](const T& value) { state->made->fulfill(value); },
        [state, remaining](const platform::ErrorPtr& error) {
          retryFailed(state, remaining, error);
        });
  } else if (outcome.isError()) {
    retryFailed(state, remaining, outcome.error());
  } else {
    state->made->fulfill(std::move(outcome.value()));
  }
}

template <class T>
void FBLPromise<T>::retryFailed(const std::shared_ptr<RetryState>& state, std::int64_t remaining,
                                const platform::ErrorPtr& error) {
  bool again = false;
  try {
    // The count is tested first, so the condition is not asked about a failure that cannot be
    // retried. With a count of 3 it sees 3, 2 and 1, and the fourth failure rejects. A zero or
    // negative count gives one try.
    again = remaining > 0 && (!state->condition || state->condition(remaining, error));
  } catch (...) {
    // A throwing condition ends the retrying, and its exception replaces the error from work.
    state->made->reject(fbl_detail::errorFromCurrentException());
    return;
  }
  if (!again) {
    state->made->reject(error);
    return;
  }
  // Each attempt carries its own count by value, so the shared state needs no counter.
  fbl_detail::submitAfter(state->queue, state->delay,
                          [state, remaining] { retryAttempt(state, remaining - 1); });
}
