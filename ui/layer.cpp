#include "ui/layer.h"

namespace kelvane::ui {

Layer& Layer::get() {
    static Layer layer;
    return layer;
}

}  // namespace kelvane::ui
