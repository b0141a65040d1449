// The program's resources as the screens find them when the resource objects of the user
// interface, the shell and the screens are linked into one program, as in Velcor itself.
#include <gtest/gtest.h>

#include <windows.h>

#include "resource.h"
#include "screens_resource.h"
#include "text_helpers.h"

namespace {

TEST(ResourcesTest, EveryTextOfTheProgramLoads) {
    // One id of each group of 16 that holds texts, and every text of the screens: a group that
    // two resource files share would lose one file's texts.
    struct Case {
        unsigned id;
        const wchar_t* text;
    } cases[] = {
        {IDS_APP_TITLE, L"Центр обновлений Марвольт"},
        {IDS_ROW_AUTHOR, L"Автор"},
        {IDS_ROW_NO_UPDATES, L"Нет обновлений"},
        {IDS_SELECTION_CAPTION, L"Выбрано: {sel_count} из {all_count}"},
        {IDS_DOWNLOAD_CAPTION, L"Будет загружено: {packets} общим объемом {full_size}."},
        {IDS_NOTHING_TO_DOWNLOAD, L"Нет выбранных пакетов для загрузки"},
        {IDS_GROUP_WAITING, L"В ожидании загрузки"},
        {IDS_SERVICE_IN_USE, L"Сервис обновлений orvan уже используется: "},
        {IDS_DOWNLOADS_ACTIVE, L"Происходит скачка и установка пакетов. Вы можете загрузить новые пакеты."},
        {IDS_DOWNLOADS_DONE, L"Установка выбранных пакетов завершена."},
        {IDS_DOWNLOADS_DONE_WITH_ERRORS, L"Установка выбранных пакетов завершена с ошибками."},
        {IDS_PROGRESS_DONE, L"Выполнено: "},
        {IDS_STATE_DELTA_ERROR, L"Ошибка дельты"},
        {IDS_PERIOD_DAY, L"раз в день"},
        {IDS_GROUPING_NONE, L"Без группировки"},
        {IDS_GROUP_OTHERS, L"Прочее"},
        {IDS_SYNC_IN_PROGRESS, L"Выполняется синхронизация с сервером"},
        {IDS_SERVER_ERROR, L"Ошибка подключения к серверу"},
        {IDS_STATE_PREPARE, L"Подготавливается"},
        {IDS_REFRESH_TOOLTIP, L"Обновить списки пакетов с сервера"},
    };
    for (const Case& c : cases) EXPECT_EQ(std::wstring(c.text), LoadResourceString(c.id)) << c.id;
}

TEST(ResourcesTest, EveryScreenDialogIsThere) {
    for (int id : {IDD_SCREEN_NEW_INSTALLS, IDD_SCREEN_INSTALLED, IDD_SCREEN_DOWNLOADS, IDD_SCREEN_NEWS,
                   IDD_SCREEN_HELP, IDD_SCREEN_UPDATE_SELF})
        EXPECT_TRUE(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5))) << id;
}

}  // namespace
