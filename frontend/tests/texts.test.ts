import { describe, expect, it } from "vitest";
import { LANGUAGES, TEXTS, makeTranslator, type TextParams } from "../src/texts";

const english = TEXTS.en as Record<string, string>;
const placeholders = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();

describe("makeTranslator", () => {
  it.each<[string, string, TextParams | undefined, string]>([
    ["en", "productCount", { count: 3 }, "3 products on this device."],
    ["pt", "productCount", { count: 3 }, "3 produtos neste dispositivo."],
    ["de", "removeProduct", { product: "Oblena" }, "Oblena entfernen?"],
    ["en", "choosePath", { label: "VST3 directory", extra: "x" }, "Choose VST3 directory"],
    ["en", "productCount", undefined, "{count} products on this device."],
    ["xx", "yourProducts", undefined, "Your Products"],
    ["constructor", "yourProducts", undefined, "Your Products"],
    ["fr", "noSuchKey", undefined, "noSuchKey"],
    ["en", "toString", undefined, "toString"],
  ])("%s %s %j gives %j", (language, key, params, expected) => {
    expect(makeTranslator(language)(key, params)).toBe(expected);
  });

  it("replaces every occurrence of a placeholder, in a key shown as itself too", () => {
    expect(makeTranslator("en")("{a} and {a}", { a: 1 })).toBe("1 and 1");
  });
});

describe("the text tables", () => {
  it("hold ninety keys", () => {
    expect(Object.keys(english)).toHaveLength(90);
  });

  it.each(["pt", "es", "fr", "de"])("%s translates every key with its placeholders and leading blank", (code) => {
    const table = TEXTS[code] as Record<string, string>;
    expect(Object.keys(table).sort()).toEqual(Object.keys(english).sort());
    for (const [key, text] of Object.entries(english)) {
      expect(placeholders(table[key]), key).toEqual(placeholders(text));
      expect(table[key].startsWith(" "), key).toBe(text.startsWith(" "));
    }
  });

  it.each([
    ["yourProducts", "Os teus produtos", "Tus productos", "Vos produits", "Deine Produkte"],
    ["explore", "Explorar", "Explorar", "Explorer", "Entdecken"],
    ["updateAll", "Atualizar tudo", "Actualizar todo", "Tout mettre à jour", "Alle aktualisieren"],
    ["installed", "Instalado", "Instalado", "Installé", "Installiert"],
    ["updateAvailable", "Atualização disponível", "Actualización disponible", "Mise à jour disponible", "Update verfügbar"],
    ["repair", "Reparar", "Reparar", "Réparer", "Reparieren"],
    ["productCount", "{count} produtos neste dispositivo.", "{count} productos en este dispositivo.", "{count} produits sur cet appareil.", "{count} Produkte auf diesem Gerät."],
    ["updatesAvailable", " {count} atualizações disponíveis.", " {count} actualizaciones disponibles.", " {count} mises à jour disponibles.", " {count} Updates verfügbar."],
    ["everythingCurrent", " Está tudo atualizado.", " Todo está actualizado.", " Tout est à jour.", " Alles ist aktuell."],
    ["loadingProducts", "A carregar o teu catálogo Zelvo…", "Cargando tu catálogo Zelvo…", "Chargement de votre catalogue Zelvo…", "Dein Zelvo-Katalog wird geladen…"],
    ["settingsSaved", "Definições guardadas.", "Ajustes guardados.", "Réglages enregistrés.", "Einstellungen gespeichert."],
    ["requestThrottled", "Espera alguns segundos antes de tentares novamente.", "Espera unos segundos antes de volver a intentarlo.", "Patientez quelques secondes avant de réessayer.", "Warte einige Sekunden, bevor du es erneut versuchst."],
    ["removeProduct", "Remover {product}?", "¿Eliminar {product}?", "Supprimer {product} ?", "{product} entfernen?"],
    ["uninstallDockQuestion", "Desinstalar o Zelvo Dock?", "¿Desinstalar Zelvo Dock?", "Désinstaller Zelvo Dock ?", "Zelvo Dock deinstallieren?"],
    ["downloading", "A descarregar o instalador assinado", "Descargando el instalador firmado", "Téléchargement de l’installateur signé", "Signiertes Installationsprogramm wird geladen"],
  ])("%s reads as given in every language", (key, pt, es, fr, de) => {
    expect([pt, es, fr, de]).toEqual(["pt", "es", "fr", "de"].map((code) => makeTranslator(code)(key)));
  });

  it("lists the languages in menu order", () => {
    expect(LANGUAGES.map((language) => language.name)).toEqual(["Deutsch", "English", "Español", "Français", "Português"]);
    expect(LANGUAGES.every((language) => Object.hasOwn(TEXTS, language.code))).toBe(true);
  });
});
