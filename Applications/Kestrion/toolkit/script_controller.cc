#include "script_controller.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

namespace vez::toolkit {

std::shared_ptr<script_controller_t> script_controller_t::make(QString identifier, std::optional<QString> script, engine_factory_t factory)
{
  std::shared_ptr<script_controller_t> controller(new script_controller_t(std::move(identifier), std::move(script), std::move(factory)));
  controller->start_engine();
  return controller;
}

script_controller_t::script_controller_t(QString identifier, std::optional<QString> script, engine_factory_t factory)
  : _identifier(std::move(identifier)), _script(std::move(script)), _factory(std::move(factory))
{
}

void script_controller_t::post(std::function<void(script_controller_t&)> block)
{
  std::weak_ptr<script_controller_t> weak = weak_from_this();
  QTimer::singleShot(0, QCoreApplication::instance(), [weak, block = std::move(block)] {
    if(auto self = weak.lock())
      block(*self);
  });
}

void script_controller_t::start_engine()
{
  _initialized = false;
  _in_flight = false;
  ++_engine_generation;
  if(!_script) {
    _failure = QStringLiteral("JavaScript initialization failed: the script could not be read");
    return;
  }
  _engine = _factory(*this);
  if(!_engine) {
    _failure = QStringLiteral("JavaScript initialization failed: no page for the script");
    return;
  }
  std::weak_ptr<script_controller_t> weak = weak_from_this();
  quint64 const generation = _engine_generation;
  _engine->load(*_script, [weak, generation](QString const& error) {
    auto self = weak.lock();
    if(!self || generation != self->_engine_generation || error.isEmpty())
      return;
    std::fprintf(stderr, "Warning: JavaScript initialization failed (%s)\n", qPrintable(error));
    self->_failure = QStringLiteral("JavaScript initialization failed: %1").arg(error);
    self->perform_next();
  });
}

void script_controller_t::perform(QVariant const& input, completion_t completion)
{
  _requests.push_back({ input, std::move(completion) });
  // Never answer inside the call: the caller may still be setting up.
  post([](script_controller_t& self) { self.perform_next(); });
}

void script_controller_t::perform_next()
{
  if(_failure) {
    if(!_requests.empty() && !_finishing_scheduled) {
      _finishing_scheduled = true;
      post([](script_controller_t& self) {
        self._finishing_scheduled = false;
        if(!self._requests.empty())
          self.finish_head(false, *self._failure);
      });
    }
    return;
  }
  if(!_initialized || _in_flight || _requests.empty())
    return;
  _in_flight = true;
  std::weak_ptr<script_controller_t> weak = weak_from_this();
  quint64 const generation = _engine_generation;
  _engine->perform(_requests.front().input, [weak, generation](QVariant const& result, QString const& error) {
    auto self = weak.lock();
    if(!self || generation != self->_engine_generation || !self->_in_flight)
      return;
    if(!error.isEmpty()) {
      self->finish_head(false, error);
      return;
    }
    if(result.isNull() || !result.isValid())
      return; // the script posts its answer later
    self->finish_head(true, result.toString());
  });
}

void script_controller_t::finish_head(bool success, QString const& text)
{
  request_t request = std::move(_requests.front());
  _requests.pop_front();
  _in_flight = false;
  if(request.completion)
    request.completion(success, text);
  perform_next();
}

void script_controller_t::state_message(QVariant const& body)
{
  if(body.typeId() == QMetaType::QString) {
    if(!_initialized) {
      _initialized = true;
      perform_next();
    } else if(_in_flight) {
      finish_head(true, body.toString());
    }
    return;
  }
  if(body.typeId() != QMetaType::QVariantMap)
    return;
  QVariantMap const map = body.toMap();
  QString const type = map.value(QStringLiteral("type")).toString();
  if(type == QLatin1String("initialized")) {
    _initialized = true;
    perform_next();
  } else if(!_initialized) {
    if(type == QLatin1String("error")) {
      _failure = map.value(QStringLiteral("message")).toString();
      perform_next();
    } else {
      std::fprintf(stderr, "Warning: Unexpected message while uninitialized\n");
    }
  } else if(_in_flight) {
    if(type == QLatin1String("error"))
      finish_head(false, map.value(QStringLiteral("message")).toString());
    else if(map.contains(QStringLiteral("result")))
      finish_head(true, map.value(QStringLiteral("result")).toString());
  }
}

void script_controller_t::engine_crashed()
{
  std::fprintf(stderr, "Warning: JavaScript (%s): Web process unexpectedly terminated\n", qPrintable(_identifier));
  bool const had_request = _in_flight && !_requests.empty();
  _engine.reset();
  start_engine(); // a new page; queued requests wait for its report
  if(had_request)
    finish_head(false, QStringLiteral("JavaScript (%1): the page ended while running the script").arg(_identifier));
}

} // namespace vez::toolkit
