// The string table of the wizard: Dutch, UTF-8, sorted by id.
#include "larkspanrsrc/larkspanrsrc.h"

#include <algorithm>
#include <iterator>

namespace {
// Maps a numeric string id to its Dutch text through a table fixed at compile time. The table
// holds id and text pairs in ascending id order, and a compile-time check stops the build if that
// order is broken. The lookup relies on this order: it halves the table until it reaches the first
// id not below the requested one, then accepts it only on an exact match. Nothing is written at
// run time, so lookups need no setup, lock or order of calls.
struct StringEntry {
    int id;
    // Points at a string literal, which lives as long as the program, so no one owns or frees it.
    const char* text;
};

// A new entry goes at the place its id demands, not at the end. Ids may have gaps (10102 is
// followed by 10112) but may not repeat, while texts may: 10140 and 10145 are both "Station".
// Markers such as %1 in 10171 and the & in the menu texts are stored as they are; the lookup does
// not fill in or strip them.
constexpr StringEntry kStrings[] = {
    {10100, "Larkspan"},
    {10102, "Verwante module"},
    {10112, "Starten"},
    {10113, "Annuleren"},
    {10114, "<- Terug"},
    {10115, "Volgende ->"},
    {10116, "Opslaan"},
    {10117, "Bladeren"},
    {10118, "Afsluiten"},
    {10119, "Verversen"},
    {10120, "Beëindigen"},
    {10121, "Voorbeeld"},
    {10122, "Stoppen"},
    {10128, "\"Larkspan\" helpt u bij het herstellen van foto's en andere bestanden op geheugenmedia."},
    {10129,
     "Deze software kan niet altijd alle bestanden herstellen. Vanwege de staat van de gegevens kan het soms onmogelijk zijn om ze te herstellen."},
    {10130, " "},
    {10131,
     "Brevanta aanvaardt geen aansprakelijkheid voor schade (waaronder verlies van gegevens) voor de gebruiker of derden als gevolg van gebruik van deze software."},
    {10132, " "},
    {10133, " "},
    {10134, "Deze melding niet meer weergeven."},
    {10135, "Voorzichtig"},
    {10136, "Plaats het geheugenmedium."},
    {10137, "Klik op de knop Volgende om door te gaan met herstellen."},
    {10138, "Selecteer het station met het geheugenmedium."},
    {10139, "Lijst van stations"},
    {10140, "Station"},
    {10141, "Informatie"},
    {10142, "Start het herstelproces."},
    {10143, "Als u klaar bent om door te gaan, klikt u op de knop Starten."},
    {10144, "Grootte"},
    {10145, "Station"},
    {10146, "Geschatte hersteltijd"},
    {10147, "min."},
    {10148, "sec."},
    {10149, "Bezig met herstellen. . ."},
    {10150, "Te herstellen bestanden"},
    {10151, "Time required for recovery"},
    {10152, "Verlopen tijd"},
    {10153, "Alles selecteren"},
    {10154, "Niets selecteren"},
    {10155, "Grootte van herstel"},
    {10156, "Te herstellen bestanden"},
    {10157, "Selecteer de aankruisvakjes bij de gegevens die u wilt opslaan."},
    {10158, "Bestandsnaam"},
    {10159, "Grootte"},
    {10160, "Betrouwbaarheid"},
    {10161, "Herstelde bestanden worden opgeslagen."},
    {10162, "Geef een opslaglocatie op."},
    {10163, "Opgeslagen bestanden"},
    {10164, "Geef de naam op van de doelmap."},
    {10165, "Herstel is voltooid."},
    {10166, "Sommige bestanden zijn niet hersteld."},
    {10167, "Geef de hersteldoelmap weer."},
    {10168, "Kan niet alle bestanden opslaan."},
    {10169, "Herstel is gestopt."},
    {10170,
     "De AVCHD-videobestanden zijn opgeslagen, maar konden niet in een map worden geplaatst die door spelers wordt herkend."},
    {10171, "Van %1 opgeslagen bestand(en) is de kopie op het geheugenmedium niet gewist."},
    {10176, "Bestand (&B)"},
    {10177, "Help (&H)"},
    {10178, "Afsluiten (&A)"},
    {10179, "Inhoud (&I)"},
    {10180, "Info (&F)"},
    {10181, "Weergave (&W)"},
    {10182, "Voorbeeldvenster losmaken (&V)"},
    {10183, "Miniweergave"},
    {10184, "Lijstweergave"},
    {10185, "Hernoemen"},
    {10200, "Het programma (Larkspan) is al gestart."},
    {10201, "Geen ondersteund station beschikbaar.\nControleer het station en klik op de knop Verversen."},
    {10202, "Tijdens herstel is een fout opgetreden."},
    {10203, "Geen opslagbestemming opgegeven."},
    {10204, "Geen doelmapnaam opgegeven."},
    {10205, "Kan niet opslaan in de doelmap.\nGeef een andere mapnaam op."},
    {10207, "Kan map niet maken.\nControleer de opgegeven map."},
    {10208, "Het herstelstation en het opslagdoelstation zijn hetzelfde.\nGeef een ander opslagdoelstation op."},
    {10209,
     "De opslagbestemming heeft onvoldoende vrije ruimte voor de geselecteerde bestanden.\nGeef een andere opslagbestemming op."},
    {10211, "Bij het opslaan is een fout opgetreden."},
    {10212, "Kopiëren is geannuleerd."},
    {10213, "Herstelde bestanden zijn niet opgeslagen.\nWeet u zeker dat u wilt stoppen?"},
    {10215, "Opslag is geannuleerd."},
    {10216, "Selecteer een station."},
    {10217, "Verwijder het geheugenmedium niet tijdens het herstelproces."},
    {10218, "Afsluiten zonder opslaan?"},
    {10219, "De opgegeven opslagbestemming bestaat niet."},
    {10220, "Wilt u deze map maken?"},
    {10221, "Station niet gereed"},
    {10222, "In bestandsnamen mogen de volgende tekens niet voorkomen:\n \\/:*?\"<>|"},
    {10223,
     "Op een netwerkstation of een cd/dvd-station kan niet worden opgeslagen.\nGeef een andere opslagbestemming op."},
    {10224, "De opslagbestemming heeft onvoldoende vrije ruimte."},
    {10225, "Kan geen voorbeeld weergeven vanwege onvoldoende ruimte op de harde schijf."},
    {10226, "Het programma wordt afgesloten vanwege onvoldoende ruimte op de harde schijf."},
    {10228, "In bestandsnamen mogen alleen alfanumerieke tekens voorkomen."},
    {10229, "Bestandsnaam of -extensie is te lang."},
    {10230, "MS Sans Serif"},
    {10231, "12"},
    {10232, "Deze software is niet beschikbaar voor dit besturingssysteem."},
    {10233,
     "Als het niet nodig is om de AVCHD-videobestanden te herstellen, selecteert u het aankruisvakje [Niet nodig] hieronder om de hersteltijd te beperken."},
    {10234, "Niet nodig"},
    {10235,
     "* Raadpleeg de Help ivm de stappen om de herstelde AVCHD-bestanden of 3D-beeldbestanden naar een geheugenmedium te kopiëren en om deze af te spelen op de camera. "},
    {10236, "Open de Help"},
    {10237, "Het pad van de doelmap is te lang.\nGeef een kortere opslaglocatie of mapnaam op."},
    {10238, "De opslagbestemming heeft onvoldoende vrije ruimte. Maak meer ruimte vrij en probeer het opnieuw."},
    {10239, "Optie"},
    {10240,
     "De hersteldoelmap kan niet worden weergegeven: er is geen bestandsbeheerder die kan worden gestart.\n"
     "De herstelde bestanden staan in deze map:"},
    {10241, "Het beeld van dit bestand kan niet worden weergegeven."},
};

// Walks the table once, comparing neighbours; since order is transitive, checking adjacent pairs
// proves it for the whole table. It has to stay constexpr for the static_assert below to evaluate
// it.
constexpr bool sortedById()
{
    // Starts at 1 because each step looks back at i - 1; a table of one entry would pass without a
    // comparison.
    for (std::size_t i = 1; i < std::size(kStrings); ++i) {
        // Equality fails as well as descent: with two entries of the same id, the search would
        // reach only the first and the second text could never be returned.
        if (kStrings[i - 1].id >= kStrings[i].id) {
            return false;
        }
    }
    return true;
}
// An entry out of place would otherwise compile and make the search miss ids that are present,
// depending on which entries it happens to probe.
static_assert(sortedById(), "the string table is looked up by binary search");
}  // namespace

// Returns null for an id the table lacks, so callers must check before using the result. A blank
// entry differs from a missing one: 10130 gives a single space, 10101 gives null.
const char* LarkspanRsrcString(int id)
{
    const auto* end = std::end(kStrings);
    // lower_bound passes the element first and the key second, so the lambda's two parameter types
    // cannot be swapped. For 10103 it stops at the entry 10112, the first whose id is not smaller.
    const auto* found = std::lower_bound(std::begin(kStrings), end, id,
                                         [](const StringEntry& entry, int key) { return entry.id < key; });
    // The end test must come first, since an id above the last one, such as 10242, yields end,
    // which may not be dereferenced. The id test then rejects gaps: 10103 landed on 10112, so the
    // result is null.
    return found != end && found->id == id ? found->text : nullptr;
}
