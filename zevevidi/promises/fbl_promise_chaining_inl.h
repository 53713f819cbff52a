// Continuations (then, catch, always, recover, validate) and creators (async, do, the
// completion-callback adapters) of FBLPromise. Included by fbl_promise.h only; include that.
//
// Continuations are layered on chainOnQueue and creators on async, so every callback runs later
// on the queue of the form used, never inside the call that registers it.
#pragma once

// ---- Continuations -------------------------------------------------------------------------

template <class T> template <class F> auto FBLPromise<T>::then(F work) {
  // The default queue is read here, while the continuation is being registered, so replacing the
  // default afterwards does not move work that is already chained.
  return onQueueThen(defaultDispatchQueue(), std::move(work));
}

// The callback's return type picks the type of the made promise. No reject callback is passed on,
// so a rejected receiver skips work and its error goes straight through: a receiver rejected with
// code 9 gives a made promise rejected with code 9.
template <class T>
template <class F>
auto FBLPromise<T>::onQueueThen(platform::QueuePtr queue, F work) {
  using U = fbl_detail::ThenTypeOf<T, std::invoke_result_t<F&, const T&>>;
  // F may be a std::function, which can be empty. Checked here, the mistake surfaces at the call
  // that made it; otherwise the empty function would be invoked later, on the queue.
  if (fbl_detail::isNullCallable(work)) {
    fbl_detail::reportInvalidParameter("work");
    // The caller still gets a usable promise, already rejected, and nothing is attached to the
    // receiver.
    return FBLPromise<U>::makeRejected(
        fbl_detail::invalidArgumentError("Invalid parameter not satisfying: work"));
  }
  // The lambda is mutable so that work is called as a non-const lvalue, the same form (F&) that
  // the result type was computed from. A callable whose call operator changes its own state
  // therefore works.
  return chainOnQueue<U>(
      std::move(queue),
      [work = std::move(work)](const T& value) mutable -> FBLResolution<U> {
        // Wrapping the result lets one return path carry three outcomes: a plain value fulfils, an
        // error rejects, and a promise is followed until it settles.
        return FBLResolution<U>(work(value));
      },
      nullptr);
}

template <class T> typename FBLPromise<T>::Ptr FBLPromise<T>::catch_(OnReject reject) {
  return onQueueCatch(defaultDispatchQueue(), std::move(reject));
}

// This observes a rejection without ending it. With no fulfil callback a value passes through
// untouched, and after reject has run the same error is handed on, so later links in the chain are
// rejected too. Use onQueueRecover to turn an error into a value.
template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueCatch(platform::QueuePtr queue, OnReject reject) {
  if (!reject) {
    fbl_detail::reportInvalidParameter("reject");
    return makeRejected(
        fbl_detail::invalidArgumentError("Invalid parameter not satisfying: reject"));
  }
  return chainOnQueue<T>(std::move(queue), nullptr,
                         [reject = std::move(reject)](const platform::ErrorPtr& error) {
                           reject(error);
                           return Resolution(error);
                         });
}

template <class T> typename FBLPromise<T>::Ptr FBLPromise<T>::always(std::function<void()> work) {
  return onQueueAlways(defaultDispatchQueue(), std::move(work));
}

// The two lambdas cover both outcomes, and one settlement runs just one of them, so work runs
// once. Each holds its own copy of work; moving it into the first would leave the second without a
// callable.
template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueAlways(platform::QueuePtr queue,
                                                         std::function<void()> work) {
  if (!work) {
    fbl_detail::reportInvalidParameter("work");
    return makeRejected(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: work"));
  }
  return chainOnQueue<T>(
      std::move(queue),
      [work](const T& value) {
        // work returns nothing, so the receiver's value is what goes on: a receiver fulfilled with
        // 2 gives 2 again.
        work();
        return Resolution(value);
      },
      [work](const platform::ErrorPtr& error) {
        work();
        return Resolution(error);
      });
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::recover(std::function<Resolution(const platform::ErrorPtr&)> recovery) {
  return onQueueRecover(defaultDispatchQueue(), std::move(recovery));
}

// recovery already has the shape of a reject callback, so it is passed on as it is, and its result
// settles the made promise. It may return a value, which ends the rejection, or another error,
// which replaces the first. A fulfilled receiver bypasses it.
template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueRecover(platform::QueuePtr queue,
                              std::function<Resolution(const platform::ErrorPtr&)> recovery) {
  if (!recovery) {
    fbl_detail::reportInvalidParameter("recovery");
    return makeRejected(
        fbl_detail::invalidArgumentError("Invalid parameter not satisfying: recovery"));
  }
  return chainOnQueue<T>(std::move(queue), nullptr, std::move(recovery));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::validate(std::function<bool(const T&)> predicate) {
  return onQueueValidate(defaultDispatchQueue(), std::move(predicate));
}

// A passing value is handed on unchanged, while a failing one is replaced by a validation error.
// With the value 2, an "is even" predicate fulfils with 2 and an "is odd" predicate rejects. A
// rejected receiver keeps its own error and the predicate is not called.
template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueValidate(platform::QueuePtr queue, std::function<bool(const T&)> predicate) {
  if (!predicate) {
    fbl_detail::reportInvalidParameter("predicate");
    return makeRejected(
        fbl_detail::invalidArgumentError("Invalid parameter not satisfying: predicate"));
  }
  return chainOnQueue<T>(
      std::move(queue),
      [predicate = std::move(predicate)](const T& value) {
        // The error is built for each failure, so two failed validations do not share one error
        // object.
        return predicate(value) ? Resolution(value) : Resolution(fbl_detail::validationError());
      },
      nullptr);
}

// ---- Creators ------------------------------------------------------------------------------

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::async(std::function<void(FulfillHandler, RejectHandler)> work) {
  return onQueueAsync(defaultDispatchQueue(), std::move(work));
}

// This is the base of the handler-style creators: it makes a pending promise, submits work to the
// queue and returns without waiting for it. The task and both handlers own the promise, so it
// stays alive while work still holds a handler, even if the caller drops it.
template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueAsync(platform::QueuePtr queue,
                            std::function<void(FulfillHandler, RejectHandler)> work) {
  // A null queue is reported but can be repaired, so the work still runs on the default queue. A
  // null work leaves nothing to run and ends in a rejected promise. If both are null, both are
  // reported.
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (!work) {
    fbl_detail::reportInvalidParameter("work");
    return makeRejected(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: work"));
  }
  auto made = pendingPromise();
  // The queue is captured as well as used for the submit, because the fulfil handler needs it
  // again when it resolves.
  fbl_detail::submit(queue, [made, queue, work = std::move(work)] {
    // The handlers may be called any number of times, from any thread; the first settles.
    FulfillHandler fulfill = [made, queue](Resolution resolution) {
      // Resolving, unlike plain fulfilling, looks at what it was given: an error rejects the
      // promise, and a promise is followed until it settles.
      made->resolveOnQueue(queue, std::move(resolution));
    };
    // An error has nothing to follow, so this path settles directly and needs no queue.
    RejectHandler reject = [made](platform::ErrorPtr error) { made->reject(std::move(error)); };
    try {
      work(std::move(fulfill), std::move(reject));
    } catch (...) {
      // This goes through made because both handlers were moved into work and can no longer be
      // used here. If work settled the promise before throwing, that first outcome stands and this
      // call changes nothing.
      made->reject(fbl_detail::errorFromCurrentException());
    }
  });
  return made;
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::do_(std::function<Resolution()> work) {
  return onQueueDo(defaultDispatchQueue(), std::move(work));
}

// Unlike onQueueAsync, the return value of work settles the promise, so there are no handlers to
// keep and work cannot finish without giving an outcome. The null checks follow the same rule: a
// null queue is replaced, a null work rejects.
template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueDo(platform::QueuePtr queue,
                                                     std::function<Resolution()> work) {
  if (!queue) {
    fbl_detail::reportInvalidParameter("queue");
    queue = defaultDispatchQueue();
  }
  if (!work) {
    fbl_detail::reportInvalidParameter("work");
    return makeRejected(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: work"));
  }
  auto made = pendingPromise();
  fbl_detail::submit(queue, [made, queue, work = std::move(work)] {
    // The lambda is called on the spot, so a normal return and a throw both end as one Resolution
    // and share the single resolve step below. The try block covers work alone.
    Resolution resolution = [&]() -> Resolution {
      try {
        return work();
      } catch (...) {
        return Resolution(fbl_detail::errorFromCurrentException());
      }
    }();
    made->resolveOnQueue(queue, std::move(resolution));
  });
  return made;
}

// ---- Completion-callback adapters ----------------------------------------------------------

template <class T>
template <class Handler, class Adapter>
typename FBLPromise<T>::Ptr FBLPromise<T>::wrapOnQueue(platform::QueuePtr queue,
                                                       std::function<void(Handler)> work,
                                                       Adapter adapter) {
  // This check cannot be left to onQueueAsync: the lambda passed to it below is never empty, so an
  // empty work inside it would go unnoticed until it was called. The null queue check is left to
  // onQueueAsync.
  if (!work) {
    fbl_detail::reportInvalidParameter("work");
    return makeRejected(fbl_detail::invalidArgumentError("Invalid parameter not satisfying: work"));
  }
  // The adapter joins the two settling handlers into one callback with the argument list that work
  // expects. Because this runs as onQueueAsync's work, a throw from the wrapped work rejects the
  // promise, and repeated calls of the callback are harmless since the first one settles.
  return onQueueAsync(std::move(queue), [work = std::move(work), adapter](FulfillHandler fulfill,
                                                                          RejectHandler reject) {
    work(Handler(adapter(std::move(fulfill), std::move(reject))));
  });
}

template <class T> typename FBLPromise<T>::Ptr FBLPromise<T>::wrapCompletion(Wrapped<> work) {
  return onQueueWrapCompletion(defaultDispatchQueue(), std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueWrapCompletion(platform::QueuePtr queue,
                                                                 Wrapped<> work) {
  // The completion carries no argument, so the promise is fulfilled with a default-constructed T,
  // which for a dynamic Value is null. There is no path to rejection through this handler.
  return wrapOnQueue(std::move(queue), std::move(work), [](FulfillHandler fulfill, RejectHandler) {
    return [fulfill] { fulfill(Resolution(T())); };
  });
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::wrapObjectCompletion(Wrapped<T> work) {
  return onQueueWrapObjectCompletion(defaultDispatchQueue(), std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::onQueueWrapObjectCompletion(platform::QueuePtr queue,
                                                                       Wrapped<T> work) {
  // The object passes through Resolution, so its kind still counts: a Value that holds an error
  // with code 3 rejects the promise with code 3.
  return wrapOnQueue(std::move(queue), std::move(work), [](FulfillHandler fulfill, RejectHandler) {
    return [fulfill](T value) { fulfill(Resolution(std::move(value))); };
  });
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::wrapErrorCompletion(Wrapped<platform::ErrorPtr> work) {
  return onQueueWrapErrorCompletion(defaultDispatchQueue(), std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueWrapErrorCompletion(platform::QueuePtr queue,
                                          Wrapped<platform::ErrorPtr> work) {
  // A null error means success. As there is no object to deliver, the promise is then fulfilled
  // with a default-constructed T.
  return wrapOnQueue(std::move(queue), std::move(work),
                     [](FulfillHandler fulfill, RejectHandler reject) {
                       return [fulfill, reject](platform::ErrorPtr error) {
                         if (error) {
                           reject(std::move(error));
                         } else {
                           fulfill(Resolution(T()));
                         }
                       };
                     });
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::wrapObjectOrErrorCompletion(Wrapped<T, platform::ErrorPtr> work) {
  return onQueueWrapObjectOrErrorCompletion(defaultDispatchQueue(), std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueWrapObjectOrErrorCompletion(platform::QueuePtr queue,
                                                  Wrapped<T, platform::ErrorPtr> work) {
  return wrapOnQueue(std::move(queue), std::move(work),
                     [](FulfillHandler fulfill, RejectHandler reject) {
                       return [fulfill, reject](T value, platform::ErrorPtr error) {
                         // The error is tested first and wins when both arguments are set; the
                         // object is then dropped. An object together with an error of code 5
                         // rejects with code 5.
                         if (error) {
                           reject(std::move(error));
                         } else {
                           fulfill(Resolution(std::move(value)));
                         }
                       };
                     });
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::wrapErrorOrObjectCompletion(Wrapped<platform::ErrorPtr, T> work) {
  return onQueueWrapErrorOrObjectCompletion(defaultDispatchQueue(), std::move(work));
}

template <class T>
typename FBLPromise<T>::Ptr
FBLPromise<T>::onQueueWrapErrorOrObjectCompletion(platform::QueuePtr queue,
                                                  Wrapped<platform::ErrorPtr, T> work) {
  // The same rule as for the object-first form, with the arguments swapped. The order is part of
  // the handler's signature, so it needs a lambda of its own.
  return wrapOnQueue(std::move(queue), std::move(work),
                     [](FulfillHandler fulfill, RejectHandler reject) {
                       return [fulfill, reject](platform::ErrorPtr error, T value) {
                         if (error) {
                           reject(std::move(error));
                         } else {
                           fulfill(Resolution(std::move(value)));
                         }
                       };
                     });
}

template <class T>
typename FBLPromise<T>::Ptr FBLPromise<T>::wrap2ObjectsOnQueue(
    platform::QueuePtr queue, Wrapped<platform::Value, platform::Value, platform::ErrorPtr> work) {
  return wrapOnQueue(
      std::move(queue), std::move(work), [](FulfillHandler fulfill, RejectHandler reject) {
        return [fulfill, reject](platform::Value first, platform::Value second,
                                 platform::ErrorPtr error) {
          // An error discards both objects. Without one, the result is a list of two in argument
          // order, so null and "x" give a list of null and "x", and readers can rely on the
          // positions.
          if (error) {
            reject(std::move(error));
          } else {
            // A list holds nulls as they are, so a missing object needs no placeholder.
            fulfill(Resolution(
                platform::Value(platform::ValueList{std::move(first), std::move(second)})));
          }
        };
      });
}

// The boolean and number adapters differ only in the argument type.
template <class T>
template <class Scalar>
typename FBLPromise<T>::Ptr FBLPromise<T>::wrapScalarOnQueue(platform::QueuePtr queue,
                                                             Wrapped<Scalar> work) {
  // T(value) converts the scalar to the promise's type. A dynamic Value keeps the scalar's kind,
  // so true stays a boolean and does not become 1.
  return wrapOnQueue(std::move(queue), std::move(work), [](FulfillHandler fulfill, RejectHandler) {
    return [fulfill](Scalar value) { fulfill(Resolution(T(value))); };
  });
}

template <class T>
template <class Scalar>
typename FBLPromise<T>::Ptr
FBLPromise<T>::wrapScalarOrErrorOnQueue(platform::QueuePtr queue,
                                        Wrapped<Scalar, platform::ErrorPtr> work) {
  // Success is judged by the error alone, not by the scalar: false with a null error fulfils with
  // false, while true with an error rejects.
  return wrapOnQueue(std::move(queue), std::move(work),
                     [](FulfillHandler fulfill, RejectHandler reject) {
                       return [fulfill, reject](Scalar value, platform::ErrorPtr error) {
                         if (error) {
                           reject(std::move(error));
                         } else {
                           fulfill(Resolution(T(value)));
                         }
                       };
                     });
}
