<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ar">
<context>
    <name>QObject</name>
    <message>
        <source>Unable to start the software, make sure you have permissions to create/write files (0x%1).</source>
        <translation>تعذر بدء البرنامج، تأكد من أن لديك صلاحيات إنشاء/كتابة الملفات (0x%1).</translation>
    </message>
    <message>
        <source>Unable to start the software, missing configuration file (0x%1).
%2</source>
        <translation>تعذر بدء البرنامج، ملف الإعدادات مفقود (0x%1).
%2</translation>
    </message>
    <message>
        <source>Unable to start the software, missing vendor information (0x%1).
%2</source>
        <translation>تعذر بدء البرنامج، معلومات المورّد مفقودة (0x%1).
%2</translation>
    </message>
    <message>
        <source>Unable to start the software, missing theme folder (0x%1).
%2</source>
        <translation>تعذر بدء البرنامج، مجلد السمة مفقود (0x%1).
%2</translation>
    </message>
    <message>
        <source>Failed to load software. %1</source>
        <translation>فشل تحميل البرنامج. %1</translation>
    </message>
    <message>
        <source>Unable to start the software. Missing component (0x%1).
%2</source>
        <translation>تعذر بدء البرنامج. مكوّن مفقود (0x%1).
%2</translation>
    </message>
</context>
<context>
    <name>QApplication</name>
    <message>
        <source>%1 and %2 not found.</source>
        <translation>%1 و %2 غير موجودين.</translation>
    </message>
</context>
<context>
    <name>Zedka_Application</name>
    <message>
        <source>Error</source>
        <translation>خطأ</translation>
    </message>
    <message>
        <source>What do you want to do? &lt;br&gt;</source>
        <translation>ماذا تريد أن تفعل؟ &lt;br&gt;</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>إعادة التشغيل</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>خروج</translation>
    </message>
</context>
<context>
    <name>QLineEdit</name>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;نسخ</translation>
    </message>
    <message>
        <source>&amp;Undo</source>
        <translation>ت&amp;راجع</translation>
    </message>
    <message>
        <source>&amp;Redo</source>
        <translation>إ&amp;عادة</translation>
    </message>
    <message>
        <source>Cu&amp;t</source>
        <translation>&amp;قص</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>حذف</translation>
    </message>
    <message>
        <source>&amp;Paste</source>
        <translation>&amp;لصق</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>تحديد الكل</translation>
    </message>
    <message>
        <source>Copy Link Location</source>
        <translation>نسخ عنوان الرابط</translation>
    </message>
</context>
</TS>
