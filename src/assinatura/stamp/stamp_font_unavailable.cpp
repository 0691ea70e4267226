#include "assinatura/stamp/stamp_font.hpp"

// A build without HarfBuzz's subsetter holds no stamp font: every stamp is refused.
namespace agente {

bool stamp_font_available() {
    return false;
}

int stamp_font_width(unsigned char) {
    return 0;
}

Result<FontSubset> subset_stamp_font(std::string_view) {
    return fail(std::string("Assinatura visível indisponível nesta versão do programa"));
}

}  // namespace agente
