/*
 * Keeps the view in an atomic pointer so any thread can read it; a null install restores the null
 * view.
 */
#include "server/core/operator_view.h"

#include <atomic>

namespace vexa {
namespace {

TNullView NullView;
std::atomic<TOperatorView*> CurrentView{&NullView};

} // namespace

TOperatorView& View() {
    return *CurrentView.load(std::memory_order_acquire);
}

void SetView(TOperatorView* view) {
    CurrentView.store(view ? view : &NullView, std::memory_order_release);
}

} // namespace vexa
