// A handler as the handlers' check must refuse it: a statement of its own and the pool in its hands.
// Never compiled; read by handlers_test.py in the test that shows the check failing.
Task<Response> rename_event(Request& req, const StatePtr& state) {
  co_await state->pool->exec("UPDATE events SET title = ? WHERE id = ?", {title, id});
  co_return json({{"ok", true}});
}
